/*
 * Keeps ThumbStore's data in "thumbs.sqlite": a records table with id, hash and timestamp as JSON
 * text, and a thumbnails table keyed by id and size. open() creates the Impl. Until it succeeds,
 * each other method does nothing, and get answers nullopt. SQLite errors are caught and logged,
 * never thrown. put rewrites one id's sizes in a single transaction, while addSize and removeSize
 * touch one row.
 */
#include "platform/cache/thumb_store.hpp"

#include "core/log.hpp"
#include "core/sqlite.hpp"

namespace q::cache {

namespace {
// IF NOT EXISTS lets the schema run on every open without touching existing data. Because of NOT
// NULL, a null hash or timestamp is stored as the JSON text "null".
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS records (id TEXT PRIMARY KEY NOT NULL, hash TEXT NOT NULL, "
    "timestamp TEXT NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS thumbnails (id TEXT NOT NULL, size INTEGER NOT NULL, data BLOB NOT NULL, "
    "PRIMARY KEY (id, size)) WITHOUT ROWID;";

// Text that does not parse reads as null, so such a record only matches callers passing null.
Json parsedOrNull(const std::string& text) {
  auto v = parseJson(text);
  return v ? *v : Json(nullptr);
}
}  // namespace

struct ThumbStore::Impl {
  Database db;
};

ThumbStore::ThumbStore(std::filesystem::path dir) : dir_(std::move(dir)) {}
ThumbStore::~ThumbStore() = default;
bool ThumbStore::isOpen() const { return impl_ != nullptr; }

bool ThumbStore::open(std::string* error) {
  // A second open on an open store returns true and changes nothing.
  if (impl_) return true;
  auto impl = std::make_unique<Impl>();
  std::string recovered;
  try {
    // Database::open fills `recovered` when it had to reset a damaged file. A thrown SqliteError
    // leaves impl_ null, so the store stays closed.
    impl->db = Database::open(dir_ / "thumbs.sqlite", kSchema, &recovered);
  } catch (const SqliteError& e) {
    if (error) *error = e.what();
    return false;
  }
  // A reset still counts as success. The message is written only when the caller passed a pointer.
  if (!recovered.empty() && error) *error = "The thumbnail cache was damaged and has been reset";
  impl_ = std::move(impl);
  return true;
}

std::optional<ThumbRecord> ThumbStore::get(const std::string& id) {
  if (!impl_) return std::nullopt;
  try {
    auto st = impl_->db.prepare("SELECT hash, timestamp FROM records WHERE id = ?1");
    st.bind(1, id);
    // Without a records row the answer is nullopt, even if addSize left thumbnails rows for this
    // id.
    if (!st.step()) return std::nullopt;
    ThumbRecord r;
    r.id = id;
    r.hash = parsedOrNull(st.text(0));
    r.timestamp = parsedOrNull(st.text(1));
    auto th = impl_->db.prepare("SELECT size, data FROM thumbnails WHERE id = ?1");
    th.bind(1, id);
    while (th.step()) r.thumbnails[static_cast<int>(th.int64(0))] = th.blob(1);
    return r;
  } catch (const SqliteError& e) {
    log::error(std::string("Error reading thumbnail cache: ") + e.what());
    return std::nullopt;
  }
}

void ThumbStore::put(const ThumbRecord& record) {
  if (!impl_) return;
  try {
    // Deleting first drops sizes missing from the new record. A record with sizes 64 and 128,
    // followed by a put with only 32, leaves just 32.
    impl_->db.transaction([&] {
      auto del = impl_->db.prepare("DELETE FROM thumbnails WHERE id = ?1");
      del.bind(1, record.id);
      del.run();
      auto rec = impl_->db.prepare(
          "INSERT INTO records (id, hash, timestamp) VALUES (?1, ?2, ?3) ON CONFLICT(id) DO UPDATE SET "
          "hash = excluded.hash, timestamp = excluded.timestamp");
      // dump(-1, ...) writes compact JSON. The replace handler substitutes invalid UTF-8 in
      // strings instead of throwing.
      rec.bind(1, record.id).bind(2, record.hash.dump(-1, ' ', false, Json::error_handler_t::replace)).bind(3, record.timestamp.dump(-1, ' ', false, Json::error_handler_t::replace));
      rec.run();
      auto ins = impl_->db.prepare("INSERT INTO thumbnails (id, size, data) VALUES (?1, ?2, ?3)");
      for (const auto& [size, bytes] : record.thumbnails) {
        ins.bind(1, record.id).bind(2, static_cast<std::int64_t>(size)).bindBlob(3, bytes);
        ins.run();
      }
    });
  } catch (const SqliteError& e) {
    log::error(std::string("Error writing thumbnail cache: ") + e.what());
  }
}

void ThumbStore::addSize(const std::string& id, int size, const std::string& bytes) {
  if (!impl_) return;
  try {
    auto st = impl_->db.prepare(
        "INSERT INTO thumbnails (id, size, data) VALUES (?1, ?2, ?3) ON CONFLICT(id, size) DO UPDATE SET "
        "data = excluded.data");
    st.bind(1, id).bind(2, static_cast<std::int64_t>(size)).bindBlob(3, bytes);
    st.run();
  } catch (const SqliteError& e) {
    log::error(std::string("Error writing thumbnail cache: ") + e.what());
  }
}

void ThumbStore::removeSize(const std::string& id, int size) {
  if (!impl_) return;
  try {
    auto st = impl_->db.prepare("DELETE FROM thumbnails WHERE id = ?1 AND size = ?2");
    st.bind(1, id).bind(2, static_cast<std::int64_t>(size));
    st.run();
  } catch (const SqliteError& e) {
    log::error(std::string("Error writing thumbnail cache: ") + e.what());
  }
}

void ThumbStore::clear() {
  if (!impl_) return;
  try {
    // Empties both tables in one exec call.
    impl_->db.exec("DELETE FROM thumbnails; DELETE FROM records;");
  } catch (const SqliteError& e) {
    log::error(std::string("Error writing thumbnail cache: ") + e.what());
  }
}

}  // namespace q::cache
