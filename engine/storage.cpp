#include "engine/storage.hpp"

#include "core/sqlite.hpp"

namespace q::engine {

namespace {
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS kv (db TEXT NOT NULL, store TEXT NOT NULL, key TEXT NOT NULL, value TEXT NOT NULL,"
    " PRIMARY KEY (db, store, key));";
}

ScriptStorage::ScriptStorage(const std::filesystem::path& file, std::string databaseName)
    : databaseName_(std::move(databaseName)), db_(std::make_unique<Database>(Database::open(file, kSchema))) {}

ScriptStorage::~ScriptStorage() = default;

std::optional<Json> ScriptStorage::get(const std::string& key) const {
  auto st = db_->prepareCached("SELECT value FROM kv WHERE db = ?1 AND store = ?2 AND key = ?3");
  st.bind(1, databaseName_).bind(2, kStore).bind(3, key);
  if (!st.step()) return std::nullopt;
  // A value another program damaged reads as absent rather than failing the game.
  return parseJson(st.text(0));
}

void ScriptStorage::set(const std::string& key, const Json& value) {
  auto st = db_->prepareCached("INSERT OR REPLACE INTO kv (db, store, key, value) VALUES (?1, ?2, ?3, ?4)");
  st.bind(1, databaseName_).bind(2, kStore).bind(3, key).bind(4, value.dump());
  st.run();
}

bool ScriptStorage::remove(const std::string& key) {
  bool had = get(key).has_value();
  auto st = db_->prepareCached("DELETE FROM kv WHERE db = ?1 AND store = ?2 AND key = ?3");
  st.bind(1, databaseName_).bind(2, kStore).bind(3, key);
  st.run();
  return had;
}

void ScriptStorage::clear() {
  auto st = db_->prepareCached("DELETE FROM kv WHERE db = ?1 AND store = ?2");
  st.bind(1, databaseName_).bind(2, kStore);
  st.run();
}

std::vector<std::string> ScriptStorage::keys() const {
  std::vector<std::string> out;
  auto st = db_->prepareCached("SELECT key FROM kv WHERE db = ?1 AND store = ?2 ORDER BY key");
  st.bind(1, databaseName_).bind(2, kStore);
  while (st.step()) out.push_back(st.text(0));
  return out;
}

}  // namespace q::engine
