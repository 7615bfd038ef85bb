// Per-game key-value storage for scripts, in SQLite under the data folder.
// One file holds every game's database; a database name (chosen by the
// game) is a column, never part of a path, so no name can reach outside
// the data folder.
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace q {
class Database;
}

namespace q::engine {

class ScriptStorage {
 public:
  static constexpr const char* kStore = "tessel-engine";
  // Opens (or creates) `file`; throws SqliteError when it cannot.
  ScriptStorage(const std::filesystem::path& file, std::string databaseName);
  virtual ~ScriptStorage();
  ScriptStorage(const ScriptStorage&) = delete;
  ScriptStorage& operator=(const ScriptStorage&) = delete;

  const std::string& databaseName() const { return databaseName_; }
  std::optional<Json> get(const std::string& key) const;
  void set(const std::string& key, const Json& value);
  bool remove(const std::string& key);
  void clear();
  std::vector<std::string> keys() const;

 private:
  std::string databaseName_;
  std::unique_ptr<Database> db_;
};

}  // namespace q::engine
