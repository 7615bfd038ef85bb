#include "core/sqlite.hpp"

#include <sqlite3.h>

#include <chrono>
#include <system_error>
#include <utility>

#include "core/log.hpp"

namespace q {

namespace fs = std::filesystem;

bool SqliteError::corrupt() const {
  // Extended result codes keep the primary code in the low 8 bits, so masking makes any extended
  // corrupt variant compare equal to SQLITE_CORRUPT.
  int primary = code_ & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

bool SqliteError::busy() const {
  int primary = code_ & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

namespace {

[[noreturn]] void raise(sqlite3* db, int rc, const std::string* label, std::string_view call) {
  // A non-empty label replaces the call name: label "cache" gives "cache: <SQLite text>", no label
  // gives "step: <SQLite text>".
  std::string msg(label && !label->empty() ? std::string_view(*label) : call);
  msg += ": ";
  // Without a connection only rc's generic text exists, and rc itself becomes the code.
  msg += db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  throw SqliteError(db ? sqlite3_extended_errcode(db) : rc, msg);
}

// Thrown when a call reaches a handle whose pointer is null, such as a moved-from or
// default-constructed one.
SqliteError closedError() { return SqliteError(SQLITE_MISUSE, "database is closed"); }

}  // namespace

// ---- Statement

struct Statement::Slot {
  sqlite3_stmt* stmt = nullptr;
  bool inUse = false;
};

Statement::~Statement() { release(); }

void Statement::release() {
  if (slot_) {
    // A cached statement stays compiled: reset and unbind it so the next prepareCached handle
    // starts clean, then free the slot for reuse.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    slot_->inUse = false;
  } else {
    // Default and moved-from handles have a null stmt_ here, which sqlite3_finalize accepts as a
    // no-op.
    sqlite3_finalize(stmt_);
  }
  db_ = nullptr;
  stmt_ = nullptr;
  label_ = nullptr;
  slot_ = nullptr;
}

// The source is emptied, so its destructor neither finalises the statement nor frees the slot now
// held here.
Statement::Statement(Statement&& o) noexcept : db_(o.db_), stmt_(o.stmt_), label_(o.label_), slot_(o.slot_) {
  o.db_ = nullptr;
  o.stmt_ = nullptr;
  o.label_ = nullptr;
  o.slot_ = nullptr;
}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    // Let go of whatever this handle held first, so a cached slot is not left marked in use.
    release();
    db_ = o.db_;
    stmt_ = o.stmt_;
    label_ = o.label_;
    slot_ = o.slot_;
    o.db_ = nullptr;
    o.stmt_ = nullptr;
    o.label_ = nullptr;
    o.slot_ = nullptr;
  }
  return *this;
}

void Statement::fail(int rc, std::string_view call) const { raise(db_, rc, label_, call); }

Statement& Statement::bind(int i, std::string_view text) {
  if (!stmt_) throw closedError();
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view may die right after bind returns.
  int rc = sqlite3_bind_text64(stmt_, i, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) fail(rc, "bind");
  return *this;
}

Statement& Statement::bindBlob(int i, std::string_view bytes) {
  if (!stmt_) throw closedError();
  int rc = sqlite3_bind_blob64(stmt_, i, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) fail(rc, "bind");
  return *this;
}

Statement& Statement::bind(int i, std::int64_t value) {
  if (!stmt_) throw closedError();
  int rc = sqlite3_bind_int64(stmt_, i, value);
  if (rc != SQLITE_OK) fail(rc, "bind");
  return *this;
}

Statement& Statement::bind(int i, double value) {
  if (!stmt_) throw closedError();
  int rc = sqlite3_bind_double(stmt_, i, value);
  if (rc != SQLITE_OK) fail(rc, "bind");
  return *this;
}

Statement& Statement::bindNull(int i) {
  if (!stmt_) throw closedError();
  int rc = sqlite3_bind_null(stmt_, i);
  if (rc != SQLITE_OK) fail(rc, "bind");
  return *this;
}

bool Statement::step() {
  if (!stmt_) throw closedError();
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Any code other than ROW or DONE throws; fail never returns.
  fail(rc, "step");
}

void Statement::run() {
  while (step()) {
  }
  // After the last step, reset and unbind so a cached statement is ready for its next user.
  reset();
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

std::string Statement::text(int col) const {
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  // The length is read after the text conversion, so embedded NULs are kept; a NULL column also
  // gives "", so use isNull to tell them apart.
  return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col))) : std::string();
}

std::string Statement::blob(int col) const {
  auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
  return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col))) : std::string();
}

std::int64_t Statement::int64(int col) const { return sqlite3_column_int64(stmt_, col); }
double Statement::real(int col) const { return sqlite3_column_double(stmt_, col); }
bool Statement::isNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

// ---- Database

Database::Database() : label_(std::make_unique<std::string>()) {}

Database::~Database() { close(); }

Database::Database(Database&& o) noexcept
    : db_(o.db_), path_(std::move(o.path_)), label_(std::move(o.label_)), cache_(std::move(o.cache_)) {
  o.db_ = nullptr;
  // The moved-from object gets a fresh empty label, because exec and fail dereference label_.
  o.label_ = std::make_unique<std::string>();
  // Clearing the moved-from cache keeps its close() from finalising statements this object now
  // owns.
  o.cache_.clear();
}

Database& Database::operator=(Database&& o) noexcept {
  if (this != &o) {
    close();
    db_ = o.db_;
    path_ = std::move(o.path_);
    label_ = std::move(o.label_);
    cache_ = std::move(o.cache_);
    o.db_ = nullptr;
    o.label_ = std::make_unique<std::string>();
    o.cache_.clear();
  }
  return *this;
}

void Database::close() {
  for (auto& [sql, slot] : cache_) sqlite3_finalize(slot->stmt);
  cache_.clear();
  if (db_) {
    // Statements the callers own are finalised before this; v2 defers the
    // close instead of failing if one is still alive.
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

void Database::fail(int rc, std::string_view call) const { raise(db_, rc, label_.get(), call); }

void Database::exec(std::string_view sql) {
  if (!db_) throw closedError();
  // sqlite3_exec needs a NUL-terminated string, which a view does not guarantee.
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    // The message was allocated by SQLite and must be freed with sqlite3_free once copied.
    sqlite3_free(err);
    if (!label_->empty()) msg = *label_ + ": " + msg;
    throw SqliteError(sqlite3_extended_errcode(db_), msg);
  }
}

Statement Database::prepare(std::string_view sql) {
  if (!db_) throw closedError();
  sqlite3_stmt* stmt = nullptr;
  // Passing the byte count lets SQLite compile from a view that is not NUL-terminated.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) fail(rc, "prepare");
  return Statement(db_, stmt, label_.get(), nullptr);
}

Statement Database::prepareCached(std::string_view sql) {
  if (!db_) throw closedError();
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    Statement fresh = prepare(sql);
    auto slot = std::make_unique<Statement::Slot>();
    // Taking stmt_ out of the fresh handle keeps its destructor from finalising the statement,
    // whose owner is now the slot.
    slot->stmt = std::exchange(fresh.stmt_, nullptr);
    it = cache_.emplace(std::string(sql), std::move(slot)).first;
  }
  Statement::Slot& slot = *it->second;
  // Nested use: a separate uncached statement, finalised when its handle goes.
  if (slot.inUse) return prepare(sql);
  slot.inUse = true;
  return Statement(db_, slot.stmt, label_.get(), &slot);
}

bool Database::autocommit() const { return db_ && sqlite3_get_autocommit(db_) != 0; }

Database Database::openOnce(const fs::path& file, std::string_view schema, const SqliteOptions& options) {
  std::error_code ec;
  // A failure here is ignored; sqlite3_open_v2 below then reports the problem.
  if (options.createFolders && file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
  Database d;
  *d.label_ = options.errorLabel;
  d.path_ = file;
  // NOMUTEX drops SQLite's per-connection locking, which fits the one-thread-at-a-time rule.
  int rc = sqlite3_open_v2(file.c_str(), &d.db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = d.db_ ? sqlite3_errmsg(d.db_) : sqlite3_errstr(rc);
    // Labelled: "cannot open database <file>: ..."
    std::string what = options.errorLabel.empty() ? "open " : "cannot open " + options.errorLabel + " ";
    throw SqliteError(rc, what + file.string() + ": " + msg);
  }
  // Turned on so the extended codes reach SqliteError, where corrupt() and busy() mask them back
  // to primary codes.
  sqlite3_extended_result_codes(d.db_, 1);
  sqlite3_busy_timeout(d.db_, options.busyTimeoutMs);
  d.exec("PRAGMA journal_mode=WAL");
  d.exec(options.fullSync ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
  if (options.foreignKeys) d.exec("PRAGMA foreign_keys=ON");
  if (options.quickCheck) {
    Statement check = d.prepare("PRAGMA quick_check");
    // Anything but "ok" in the first row is reported as SQLITE_CORRUPT, so open treats a failed
    // check as damage and rebuilds.
    if (check.step() && check.text(0) != "ok") throw SqliteError(SQLITE_CORRUPT, "integrity check: " + check.text(0));
  }
  if (!schema.empty()) d.exec(schema);
  return d;
}

Database Database::open(const fs::path& file, std::string_view schema, std::string* recovered) {
  const SqliteOptions options;
  try {
    return openOnce(file, schema, options);
  } catch (const SqliteError& e) {
    // Only damage is recovered; the second openOnce is not caught, so a repeated failure
    // propagates.
    if (!e.corrupt()) throw;
    fs::path aside = moveAside(file);
    log::error("Local database " + file.filename().string() + " is damaged (" + e.what() + "); moved aside as " +
               aside.filename().string() + " and created anew");
    if (recovered) *recovered = aside.string();
    return openOnce(file, schema, options);
  }
}

// No schema and no recovery: callers of connect manage their own tables.
Database Database::connect(const fs::path& file, const SqliteOptions& options) { return openOnce(file, {}, options); }

fs::path moveAside(const fs::path& file) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  fs::path aside = file;
  // For example "store.db" becomes "store.db.corrupt-<ms>".
  aside += ".corrupt-" + std::to_string(ms);
  std::error_code ec;
  fs::rename(file, aside, ec);
  // If the rename fails, the damaged file is deleted so a fresh one can still be created.
  if (ec) fs::remove(file, ec);
  // A stale journal would be replayed into the fresh file.
  for (const char* suffix : {"-wal", "-shm"}) {
    fs::path companion = file;
    companion += suffix;
    fs::path companionAside = aside;
    companionAside += suffix;
    // A missing companion makes the rename set ec; the remove that follows then has nothing to
    // delete.
    fs::rename(companion, companionAside, ec);
    if (ec) fs::remove(companion, ec);
  }
  return aside;
}

bool removeDatabaseFiles(const fs::path& file, std::string* error) {
  bool ok = true;
  // The empty suffix is the main file. With an error_code, removing a file that does not exist is
  // not an error, so missing files leave ok true.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    fs::path p = file;
    p += suffix;
    std::error_code ec;
    fs::remove(p, ec);
    if (ec) {
      ok = false;
      // Each failure overwrites the message, so only the last one is kept.
      if (error) *error = p.string() + ": " + ec.message();
    }
  }
  return ok;
}

}  // namespace q
