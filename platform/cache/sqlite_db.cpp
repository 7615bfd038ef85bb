/*
 * Wraps the SQLite C API in two move-only owners: Database holds one connection and Statement one
 * prepared statement. Every failing call becomes a SqliteError that carries the connection's
 * extended code when a connection exists. Database::open goes through openOnce, which creates
 * parent folders, opens the file, switches to WAL, runs quick_check and then applies the schema.
 * If that throws a corrupt or not-a-database error, moveAside renames the file and its -wal/-shm
 * companions, and openOnce runs once more; a second failure propagates. Statements borrow the raw
 * connection pointer from prepare and never close it.
 */
#include "platform/cache/sqlite_db.hpp"

#include <sqlite3.h>

#include <chrono>
#include <system_error>

#include "core/log.hpp"

namespace q::cache {

namespace fs = std::filesystem;

bool SqliteError::corrupt() const {
  // Extended codes keep the primary code in the low byte, so masking with 0xff maps, for example,
  // SQLITE_CORRUPT_VTAB back to SQLITE_CORRUPT. This matters because openOnce turns extended codes
  // on.
  int primary = code_ & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

namespace {

// Builds "what: message" and throws. With a connection, the text and extended code come from its
// last error; without one, they come from rc. Being noreturn lets step() end on it without a
// return value.
[[noreturn]] void fail(sqlite3* db, int rc, std::string_view what) {
  std::string msg(what);
  msg += ": ";
  msg += db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  throw SqliteError(db ? sqlite3_extended_errcode(db) : rc, msg);
}

}  // namespace

// ---- Statement

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
  // A default-constructed, moved-from or closed Database has a null handle; this check keeps
  // prepare from receiving null.
  if (!db) throw SqliteError(SQLITE_MISUSE, "database is closed");
  // Only the first statement in sql is compiled; the tail pointer is discarded, so any text after
  // it is ignored.
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  if (rc != SQLITE_OK) fail(db, rc, "prepare");
}

// sqlite3_finalize accepts null, so default and moved-from statements need no check.
Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement::Statement(Statement&& o) noexcept : db_(o.db_), stmt_(o.stmt_) {
  o.db_ = nullptr;
  o.stmt_ = nullptr;
}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    // Finalises the statement this object held before adopting the other's. The source is nulled
    // so its destructor finalises nothing.
    sqlite3_finalize(stmt_);
    db_ = o.db_;
    stmt_ = o.stmt_;
    o.db_ = nullptr;
    o.stmt_ = nullptr;
  }
  return *this;
}

Statement& Statement::bind(int i, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the viewed string need not
  // outlive bind.
  int rc = sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) fail(db_, rc, "bind");
  return *this;
}

Statement& Statement::bindBlob(int i, std::string_view bytes) {
  int rc = sqlite3_bind_blob64(stmt_, i, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) fail(db_, rc, "bind");
  return *this;
}

Statement& Statement::bind(int i, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, i, value);
  if (rc != SQLITE_OK) fail(db_, rc, "bind");
  return *this;
}

Statement& Statement::bind(int i, double value) {
  int rc = sqlite3_bind_double(stmt_, i, value);
  if (rc != SQLITE_OK) fail(db_, rc, "bind");
  return *this;
}

Statement& Statement::bindNull(int i) {
  int rc = sqlite3_bind_null(stmt_, i);
  if (rc != SQLITE_OK) fail(db_, rc, "bind");
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // SQLITE_BUSY after the busy timeout, constraint violations and every other code throw here.
  fail(db_, rc, "step");
}

// Drains any rows, then resets so the statement can be bound and run again. If step throws, reset
// is skipped and the old bindings stay.
void Statement::run() {
  while (step()) {
  }
  reset();
}

void Statement::reset() {
  // The result of sqlite3_reset is ignored because it only repeats the last step's error.
  // clear_bindings sets every parameter to NULL, so each run must bind all of them again.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

std::string Statement::text(int col) const {
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  // column_bytes is read after column_text so the length matches the converted text. A NULL column
  // yields "", which only isNull tells apart.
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

Database::~Database() { close(); }

// Only the handle is nulled in the source; its path is left moved-from.
Database::Database(Database&& o) noexcept : db_(o.db_), path_(std::move(o.path_)) { o.db_ = nullptr; }

Database& Database::operator=(Database&& o) noexcept {
  if (this != &o) {
    // Closes this object's own connection before adopting the other's.
    close();
    db_ = o.db_;
    path_ = std::move(o.path_);
    o.db_ = nullptr;
  }
  return *this;
}

void Database::close() {
  if (db_) {
    // Statements are owned by the stores and finalised before this; v2
    // defers the close instead of failing if one is still alive.
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

void Database::exec(std::string_view sql) {
  if (!db_) throw SqliteError(SQLITE_MISUSE, "database is closed");
  std::string text(sql);
  char* err = nullptr;
  // sqlite3_exec runs every semicolon-separated statement in the text, which lets a
  // multi-statement schema go in one call.
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    // err is allocated by SQLite and must be released with sqlite3_free. The thrown code is the
    // connection's extended code, not rc.
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    throw SqliteError(sqlite3_extended_errcode(db_), msg);
  }
}

Database Database::openOnce(const fs::path& file, std::string_view schema) {
  std::error_code ec;
  // Folder-creation errors are swallowed into ec; a missing folder then shows up as the open
  // failure below.
  if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
  Database d;
  d.path_ = file;
  int rc = sqlite3_open_v2(file.c_str(), &d.db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // sqlite3_open_v2 usually hands back a handle even on failure, so the message comes from it
    // when present. d's destructor closes that handle as the exception unwinds.
    std::string msg = d.db_ ? sqlite3_errmsg(d.db_) : sqlite3_errstr(rc);
    throw SqliteError(rc, "open " + file.string() + ": " + msg);
  }
  sqlite3_extended_result_codes(d.db_, 1);
  sqlite3_busy_timeout(d.db_, 2000);
  d.exec("PRAGMA journal_mode=WAL");
  d.exec("PRAGMA synchronous=NORMAL");
  {
    // quick_check reads every page once; the stores are small enough.
    Statement check = d.prepare("PRAGMA quick_check");
    // quick_check yields a single "ok" row for a sound file, otherwise rows describing problems.
    // Only the first row goes into the message, and the code is plain SQLITE_CORRUPT so open()
    // recovers.
    if (check.step() && check.text(0) != "ok") throw SqliteError(SQLITE_CORRUPT, "integrity check: " + check.text(0));
  }
  // The schema runs after the check, so it is never applied to a file that is about to be moved
  // aside.
  if (!schema.empty()) d.exec(schema);
  return d;
}

Database Database::open(const fs::path& file, std::string_view schema, std::string* recovered) {
  try {
    return openOnce(file, schema);
  } catch (const SqliteError& e) {
    if (!e.corrupt()) throw;
    // By now the failed Database has been destroyed by unwinding, so its handle is closed before
    // the rename.
    fs::path aside = moveAside(file);
    log::error("Local database " + file.filename().string() + " is damaged (" + e.what() + "); moved aside as " +
               aside.filename().string() + " and created anew");
    if (recovered) *recovered = aside.string();
    // Second attempt on a fresh file; if it fails too, that error leaves open() uncaught.
    return openOnce(file, schema);
  }
}

fs::path moveAside(const fs::path& file) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  fs::path aside = file;
  // For example, "items.db" becomes "items.db.corrupt-" followed by the millisecond count.
  aside += ".corrupt-" + std::to_string(ms);
  std::error_code ec;
  fs::rename(file, aside, ec);
  // If rename fails, the file is deleted instead. That error is ignored as well, so the returned
  // path may not exist.
  if (ec) fs::remove(file, ec);
  // A stale journal would be replayed into the fresh file.
  for (const char* suffix : {"-wal", "-shm"}) {
    fs::path companion = file;
    companion += suffix;
    fs::path companionAside = aside;
    companionAside += suffix;
    // Same rename-or-delete for each companion. On success, rename clears ec, so a stale error
    // never triggers a remove.
    fs::rename(companion, companionAside, ec);
    if (ec) fs::remove(companion, ec);
  }
  return aside;
}

bool removeDatabaseFiles(const fs::path& file, std::string* error) {
  bool ok = true;
  // Unlike moveAside, this also removes a rollback "-journal" file. Removing a missing file sets
  // no error, so absent files do not count as failures.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    fs::path p = file;
    p += suffix;
    std::error_code ec;
    fs::remove(p, ec);
    if (ec) {
      ok = false;
      // Only the last failure's text is kept.
      if (error) *error = p.string() + ": " + ec.message();
    }
  }
  return ok;
}

}  // namespace q::cache
