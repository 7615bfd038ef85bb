// A thin RAII layer over SQLite for the local stores: one connection per
// file, prepared statements with bound parameters only (no text is ever
// spliced into SQL), and the one recovery rule every store shares: a file
// that SQLite calls corrupt or "not a database" is moved aside as
// "<file>.corrupt-<time>" and a fresh one is created, leaving other files
// alone.
//
// Not thread-safe: each store lives on the loop thread.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace q::cache {

// A failed SQLite call; code() is the SQLite result code.
class SqliteError : public std::runtime_error {
 public:
  SqliteError(int code, const std::string& what) : std::runtime_error(what), code_(code) {}
  int code() const { return code_; }
  // SQLITE_CORRUPT or SQLITE_NOTADB: the file must be rebuilt.
  bool corrupt() const;

 private:
  int code_;
};

class Statement {
 public:
  Statement() = default;
  Statement(sqlite3* db, std::string_view sql);
  ~Statement();
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters are 1-based, as in SQLite.
  Statement& bind(int i, std::string_view text);
  Statement& bindBlob(int i, std::string_view bytes);
  Statement& bind(int i, std::int64_t value);
  Statement& bind(int i, double value);
  Statement& bindNull(int i);

  // True while a row is available.
  bool step();
  // Runs to completion (for statements without rows).
  void run();
  void reset();

  std::string text(int col) const;
  std::string blob(int col) const;
  std::int64_t int64(int col) const;
  double real(int col) const;
  bool isNull(int col) const;

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

class Database {
 public:
  Database() = default;
  ~Database();
  Database(Database&& o) noexcept;
  Database& operator=(Database&& o) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Opens or creates the file (parent folders included), turns on WAL and
  // checks its integrity; then runs `schema`. A corrupt file is moved aside
  // and recreated; *recovered then names where it went. Other failures
  // throw SqliteError.
  static Database open(const std::filesystem::path& file, std::string_view schema,
                       std::string* recovered = nullptr);

  bool isOpen() const { return db_ != nullptr; }
  void close();
  const std::filesystem::path& path() const { return path_; }

  void exec(std::string_view sql);
  Statement prepare(std::string_view sql) { return Statement(db_, sql); }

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
  static Database openOnce(const std::filesystem::path& file, std::string_view schema);
  sqlite3* db_ = nullptr;
  std::filesystem::path path_;
};

// Moves a damaged database file (and its -wal/-shm companions) aside as
// "<file>.corrupt-<epoch ms>"; answers the new name of the main file.
std::filesystem::path moveAside(const std::filesystem::path& file);

// Removes the database file and its -wal/-shm companions; false when one of
// them could not be removed.
bool removeDatabaseFiles(const std::filesystem::path& file, std::string* error = nullptr);

}  // namespace q::cache
