// A thin RAII layer over SQLite, shared by the studio's local stores and the
// platform service: one connection per file, prepared statements with bound
// parameters only (no outside text is ever spliced into SQL), and two ways
// to open a file:
// - Database::open, for caches that can be rebuilt: a file that SQLite
//   calls corrupt or "not a database" is moved aside as
//   "<file>.corrupt-<time>" and a fresh one is created, leaving other files
//   alone;
// - Database::connect, for data that must never be thrown away: every
//   failure is reported and the file is left as it is.
//
// Not thread-safe: a connection and its statements belong to one thread at
// a time. Statements must not outlive their Database.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

namespace q {

// A failed SQLite call; code() is the (extended) SQLite result code.
class SqliteError : public std::runtime_error {
 public:
  SqliteError(int code, const std::string& what) : std::runtime_error(what), code_(code) {}
  int code() const { return code_; }
  // SQLITE_CORRUPT or SQLITE_NOTADB: the file must be rebuilt.
  bool corrupt() const;
  // SQLITE_BUSY or SQLITE_LOCKED: another connection held the lock for
  // longer than the busy timeout.
  bool busy() const;

 private:
  int code_;
};

struct SqliteOptions {
  // How long a statement waits for another connection's lock.
  int busyTimeoutMs = 2000;
  // synchronous=FULL: a commit that returned survives a power cut, not only
  // a killed process.
  bool fullSync = false;
  bool foreignKeys = false;
  // Reads every page once on open, so damage is found before it is used.
  bool quickCheck = true;
  // Makes parent folders of the file.
  bool createFolders = true;
  // Non-empty: errors read "<label>: <SQLite's text>" instead of naming the
  // call ("step: ...").
  std::string errorLabel;
};

class Statement {
 public:
  Statement() = default;
  ~Statement();
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters are 1-based, as in SQLite.
  Statement& bind(int i, std::string_view text);
  Statement& bind(int i, const char* text) { return bind(i, std::string_view(text)); }
  Statement& bindBlob(int i, std::string_view bytes);
  Statement& bind(int i, std::int64_t value);
  Statement& bind(int i, int value) { return bind(i, static_cast<std::int64_t>(value)); }
  Statement& bind(int i, double value);
  Statement& bindNull(int i);

  // True while a row is available.
  bool step();
  // Runs to completion (for statements without rows).
  void run();
  // Back to before the first step, with no parameters bound.
  void reset();

  std::string text(int col) const;
  std::string blob(int col) const;
  std::int64_t int64(int col) const;
  double real(int col) const;
  bool isNull(int col) const;

 private:
  friend class Database;
  struct Slot;
  Statement(sqlite3* db, sqlite3_stmt* stmt, const std::string* label, Slot* slot)
      : db_(db), stmt_(stmt), label_(label), slot_(slot) {}
  [[noreturn]] void fail(int rc, std::string_view call) const;
  void release();

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  const std::string* label_ = nullptr;
  // Set for a statement kept by its Database (prepareCached): it is reset,
  // not finalised, when this handle goes.
  Slot* slot_ = nullptr;
};

class Database {
 public:
  Database();
  ~Database();
  Database(Database&& o) noexcept;
  Database& operator=(Database&& o) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Opens or creates the file with the default options (WAL, quick check);
  // then runs `schema`. A corrupt file is moved aside and recreated;
  // *recovered then names where it went. Other failures throw SqliteError.
  static Database open(const std::filesystem::path& file, std::string_view schema,
                       std::string* recovered = nullptr);
  // Opens or creates the file in WAL mode; every failure, damage included,
  // throws SqliteError and leaves the file alone.
  static Database connect(const std::filesystem::path& file, const SqliteOptions& options);

  bool isOpen() const { return db_ != nullptr; }
  void close();
  const std::filesystem::path& path() const { return path_; }

  // Runs one or more statements that take no parameters (schemas, pragmas).
  void exec(std::string_view sql);
  Statement prepare(std::string_view sql);
  // A statement compiled once per connection and kept: each handle starts
  // unbound and is reset when it goes. While a handle of the same text is
  // still alive (a nested use), a fresh statement is compiled instead.
  Statement prepareCached(std::string_view sql);
  // False inside an open transaction.
  bool autocommit() const;

  // One transaction: commits when fn returns, rolls back when it throws.
  template <class F>
  void transaction(F&& fn) {
    exec("BEGIN IMMEDIATE");
    try {
      fn();
    } catch (...) {
      try {
        exec("ROLLBACK");
      } catch (...) {
      }
      throw;
    }
    exec("COMMIT");
  }

 private:
  static Database openOnce(const std::filesystem::path& file, std::string_view schema, const SqliteOptions& options);
  [[noreturn]] void fail(int rc, std::string_view call) const;

  sqlite3* db_ = nullptr;
  std::filesystem::path path_;
  // Held by pointer so statements keep a stable address when this moves.
  std::unique_ptr<std::string> label_;
  // Looked up by the caller's text without copying it.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::unique_ptr<Statement::Slot>, TextHash, std::equal_to<>> cache_;
};

// Moves a damaged database file (and its -wal/-shm companions) aside as
// "<file>.corrupt-<epoch ms>"; answers the new name of the main file.
std::filesystem::path moveAside(const std::filesystem::path& file);

// Removes the database file and its -wal/-shm companions; false when one of
// them could not be removed.
bool removeDatabaseFiles(const std::filesystem::path& file, std::string* error = nullptr);

}  // namespace q
