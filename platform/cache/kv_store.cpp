/*
 * Key-value storage over one SQLite file per database name, with each collection kept as a table
 * named "kv_" plus the collection name. Every data operation goes through withDb. withDb validates
 * the collection name, opens the file lazily and creates the table once per connection. It then
 * runs the statement and, on a corruption error, moves the file aside once and retries on a fresh
 * file. A process-wide count of open connections per normalised path is raised by open and lowered
 * by close, and deleteDatabase refuses to delete while that count is above zero. Values are stored
 * as JSON text and parsed on read.
 */
#include "platform/cache/kv_store.hpp"

#include <map>
#include <mutex>
#include <set>

#include "core/log.hpp"
#include "core/sqlite.hpp"

namespace q::cache {

namespace fs = std::filesystem;

std::string deleteBlockedText(std::string_view databaseName) {
  return "Database deletion is blocked. Please close all connections to \"" + std::string(databaseName) + "\".";
}

namespace {

// Open connections per file in this process, so a deletion can tell that
// someone else still uses the database.
std::mutex gOpenMutex;
// A function-local static is built on first call. Every use goes through a function that holds
// gOpenMutex.
std::map<std::string, int>& openCounts() {
  static std::map<std::string, int> counts;
  return counts;
}

// absolute plus lexically_normal make "d/./a.sqlite" and "d/a.sqlite" share one count. This is
// purely lexical, so symbolic links are not resolved.
std::string registryKey(const fs::path& file) { return fs::absolute(file).lexically_normal().string(); }

void registerOpen(const fs::path& file, int delta) {
  std::lock_guard lock(gOpenMutex);
  auto& counts = openCounts();
  // operator[] creates a zero entry when the path is new. The erase below keeps only positive
  // counts in the map.
  int& n = counts[registryKey(file)];
  n += delta;
  if (n <= 0) counts.erase(registryKey(file));
}

int openCount(const fs::path& file) {
  std::lock_guard lock(gOpenMutex);
  auto it = openCounts().find(registryKey(file));
  return it == openCounts().end() ? 0 : it->second;
}

// Splicing the name straight into SQL relies on validCollection having limited it to [A-Za-z0-9_].
// Example: "data" becomes "kv_data".
std::string tableName(std::string_view collection) { return "kv_" + std::string(collection); }

}  // namespace

struct KvStore::Impl {
  Database db;
  // Collections whose CREATE TABLE has already run on this connection. std::less<> lets count()
  // look up a string_view directly. The set dies with Impl on close, so tables are created again
  // after a recovery.
  std::set<std::string, std::less<>> tables;
};

KvStore::KvStore(fs::path dir, std::string name) : dir_(std::move(dir)), name_(std::move(name)) {}

KvStore::~KvStore() { close(); }

fs::path KvStore::file() const { return dir_ / (name_ + ".sqlite"); }

bool KvStore::validCollection(std::string_view collection) {
  // Accepts 1 to 64 characters.
  if (collection.empty() || collection.size() > 64) return false;
  for (char c : collection) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

void KvStore::open() {
  // withDb calls this on every operation, so only the first call opens the file.
  if (impl_) return;
  std::string recovered;
  auto impl = std::make_unique<Impl>();
  try {
    // No schema is passed here; collection tables are created later by withDb.
    impl->db = Database::open(file(), "", &recovered);
  } catch (const SqliteError& e) {
    throw KvError("Cannot open local database \"" + name_ + "\": " + e.what());
  }
  // A reset during open is recorded in lastError_ but does not throw.
  if (!recovered.empty()) lastError_ = "Local database \"" + name_ + "\" was damaged and has been reset";
  impl_ = std::move(impl);
  // The count is raised only after a successful open, and close lowers it only when impl_ existed,
  // which keeps the counts balanced.
  registerOpen(file(), +1);
}

void KvStore::close() {
  if (!impl_) return;
  impl_.reset();
  registerOpen(file(), -1);
}

void KvStore::recover(const std::string& reason) {
  close();
  fs::path aside = moveAside(file());
  lastError_ = "Local database \"" + name_ + "\" was damaged and has been reset";
  log::error(lastError_ + " (" + reason + "); the damaged file is " + aside.filename().string());
}

// Runs fn(db) with the collection's table in place; on damage, rebuilds the
// file once and runs fn again on the fresh one.
template <class F>
auto KvStore::withDb(std::string_view collection, F&& fn) {
  // Validating first means an invalid name never opens or creates the file.
  if (!validCollection(collection)) throw KvError("Invalid collection name: " + std::string(collection));
  // Attempt 0 is the normal run and attempt 1 follows a recovery. A non-corruption error, or a
  // second failure, becomes a KvError.
  for (int attempt = 0;; ++attempt) {
    try {
      open();
      if (!impl_->tables.count(collection)) {
        impl_->db.exec("CREATE TABLE IF NOT EXISTS " + tableName(collection) +
                       " (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL) WITHOUT ROWID");
        impl_->tables.emplace(collection);
      }
      // The return type of withDb is deduced from whatever fn returns.
      return fn(impl_->db, tableName(collection));
    } catch (const SqliteError& e) {
      if (!e.corrupt() || attempt > 0) throw KvError(std::string("Local database \"") + name_ + "\": " + e.what());
      // recover closes the connection, so the next loop's open() starts a fresh file with an empty
      // table cache, and the table is created again.
      recover(e.what());
    }
  }
}

std::optional<Json> KvStore::find(std::string_view key, std::string_view collection) {
  std::optional<std::string> text = withDb(collection, [&](Database& db, const std::string& table) {
    auto st = db.prepare("SELECT value FROM " + table + " WHERE key = ?1");
    st.bind(1, key);
    // No matching row gives nullopt.
    return st.step() ? std::optional<std::string>(st.text(0)) : std::nullopt;
  });
  if (!text) return std::nullopt;
  std::string why;
  // A value that no longer parses is logged and treated as absent instead of throwing.
  auto value = parseJson(*text, &why);
  if (!value) {
    log::warn("Local database \"" + name_ + "\": unreadable value under \"" + std::string(key) + "\": " + why);
    return std::nullopt;
  }
  return value;
}

Json KvStore::get(std::string_view key, const Json& defaultValue, std::string_view collection) {
  auto v = find(key, collection);
  // The default is copied out when the key is absent or its value is unreadable.
  return v ? std::move(*v) : defaultValue;
}

void KvStore::set(std::string_view key, const Json& value, std::string_view collection) {
  // Invalid UTF-8 in a value must not throw out of dump().
  std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  withDb(collection, [&](Database& db, const std::string& table) {
    auto st = db.prepare("INSERT INTO " + table +
                         " (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    st.bind(1, key).bind(2, text);
    st.run();
  });
}

void KvStore::remove(std::string_view key, std::string_view collection) {
  withDb(collection, [&](Database& db, const std::string& table) {
    auto st = db.prepare("DELETE FROM " + table + " WHERE key = ?1");
    st.bind(1, key);
    st.run();
  });
}

std::vector<std::string> KvStore::keys(std::string_view collection) {
  return withDb(collection, [&](Database& db, const std::string& table) {
    std::vector<std::string> out;
    auto st = db.prepare("SELECT key FROM " + table + " ORDER BY key");
    while (st.step()) out.push_back(st.text(0));
    return out;
  });
}

std::size_t KvStore::count(std::string_view collection) {
  return withDb(collection, [&](Database& db, const std::string& table) {
    auto st = db.prepare("SELECT COUNT(*) FROM " + table);
    // COUNT(*) always returns exactly one row, so the result of step is not checked.
    st.step();
    return static_cast<std::size_t>(st.int64(0));
  });
}

void KvStore::removeFirst(std::size_t n, std::string_view collection) {
  withDb(collection, [&](Database& db, const std::string& table) {
    // n = 0 deletes nothing; an n larger than the row count deletes every row.
    auto st = db.prepare("DELETE FROM " + table + " WHERE key IN (SELECT key FROM " + table +
                         " ORDER BY key LIMIT ?1)");
    st.bind(1, static_cast<std::int64_t>(n));
    st.run();
  });
}

void KvStore::clear(std::string_view collection) {
  // Empties the table but keeps it in place.
  withDb(collection, [&](Database& db, const std::string& table) { db.exec("DELETE FROM " + table); });
}

void KvStore::deleteDatabase() {
  // Closing first stops this store's own connection from blocking the delete. Any other KvStore of
  // this process holding the same file still does block it.
  close();
  if (openCount(file()) > 0) throw KvError(deleteBlockedText(name_));
  std::string why;
  if (!removeDatabaseFiles(file(), &why)) {
    log::error(std::string(kDeleteFailedText) + " " + why);
    throw KvError(kDeleteFailedText);
  }
}

}  // namespace q::cache
