// KvStore: a local key-value database. Each database name is one SQLite
// file "<dir>/<name>.sqlite"; each collection is a table in it; values are
// structured (JSON: numbers, booleans, lists, records), stored as JSON text.
//
// Contract:
// - Opened lazily on first use; WAL mode; every statement binds its values.
// - A damaged file is reported (logged, and lastError() set) and moved aside
//   as "<name>.sqlite.corrupt-<time>"; a fresh file takes its place and the
//   operation runs again on it. Other databases are untouched.
// - A stored value that no longer parses reads as absent (and is logged).
// - Failures throw KvError; its text is what callers put in their error
//   state.
// - deleteDatabase() closes this connection and deletes the file; it is
//   refused while another KvStore of this process holds the same file open.
//   The next operation creates the database again.
//
// Not thread-safe: use it from the loop thread.
#pragma once
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace q::cache {

class KvError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The texts of a failed database deletion.
inline constexpr const char* kDeleteFailedText = "An error occured while deleting a IndexedDB database.";
std::string deleteBlockedText(std::string_view databaseName);

class KvStore {
 public:
  static constexpr const char* kDefaultName = "tessel";
  static constexpr const char* kDefaultCollection = "data";

  explicit KvStore(std::filesystem::path dir, std::string name = kDefaultName);
  ~KvStore();
  KvStore(const KvStore&) = delete;
  KvStore& operator=(const KvStore&) = delete;

  const std::string& name() const { return name_; }
  std::filesystem::path file() const;

  // The stored value; nullopt when the key holds nothing.
  std::optional<Json> find(std::string_view key, std::string_view collection = kDefaultCollection);
  // The stored value, or the default when the key holds nothing.
  Json get(std::string_view key, const Json& defaultValue = nullptr,
           std::string_view collection = kDefaultCollection);
  void set(std::string_view key, const Json& value, std::string_view collection = kDefaultCollection);
  void remove(std::string_view key, std::string_view collection = kDefaultCollection);
  // Keys in key order (byte order of their UTF-8 text).
  std::vector<std::string> keys(std::string_view collection = kDefaultCollection);
  std::size_t count(std::string_view collection = kDefaultCollection);
  // Removes the first n keys in key order.
  void removeFirst(std::size_t n, std::string_view collection = kDefaultCollection);
  void clear(std::string_view collection = kDefaultCollection);

  void close();
  void deleteDatabase();

  // The last damage report ("" when none since construction).
  const std::string& lastError() const { return lastError_; }

  // Collection names become table names, so only [A-Za-z0-9_] is accepted.
  static bool validCollection(std::string_view collection);

 private:
  struct Impl;
  template <class F>
  auto withDb(std::string_view collection, F&& fn);
  void open();
  void recover(const std::string& reason);

  std::filesystem::path dir_;
  std::string name_;
  std::unique_ptr<Impl> impl_;
  std::string lastError_;
};

}  // namespace q::cache
