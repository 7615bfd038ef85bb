/*
 * Keeps the user's settings in memory as one JSON object and persists them through a key-value
 * store, sealing sign-in tokens with a secret box. A fixed table pairs each stored key with its
 * in-memory field, default and save kind. The constructor fills every field with its default, and
 * loadUserSettings then overlays stored values of the right kind. Setters either write through at
 * once or, for per-item and environment state, change memory until a matching save call writes the
 * whole map. Store read failures are recorded in error_, and the session-key loaders also rethrow
 * them.
 */
#include "app/settings.hpp"

#include <array>

#include "core/log.hpp"
#include "platform/cache/kv_store.hpp"
#include "platform/cache/secret_box.hpp"

namespace q {

namespace {

using K = SettingSaveKind;

// Each entry is stored key, in-memory field, default as JSON text and save kind; the array is
// sized for its 21 entries.
constexpr std::array<SettingDef, 21> kSettings{{
    {"studioDockingState", "studioDockingState", "null", K::Immediate},
    {"Shortcuts", "shortcuts", "[]", K::Immediate},
    {"UseTransparentUi", "useTransparentUi", "false", K::Immediate},
    {"DockTransparency", "dockTransparency", "0.5", K::Immediate},
    {"DockTransparencyHover", "dockTransparencyHover", "0.9", K::Immediate},
    {"ShowStatsOnPlay", "showStatsOnPlay", "false", K::Immediate},
    {"FullscreenOnPlay", "fullscreenOnPlay", "false", K::Immediate},
    {"ClearLogOnPlay", "clearLogOnPlay", "true", K::Immediate},
    {"PhysicsDebugMode", "physicsDebugMode", "0", K::Immediate},
    {"MasterVolume", "masterVolume", "1", K::Immediate},
    {"Muted", "muted", "false", K::Immediate},
    {"Antialiasing", "antialiasing", "true", K::Immediate},
    {"ApiProfilerEnabled", "apiProfilerEnabled", "false", K::Immediate},
    {"KeepCustomViewOnLinkJump", "keepCustomViewOnLinkJump", "true", K::Immediate},
    {"FirstStartTutorialPlayed", "firstStartTutorialPlayed", "false", K::Immediate},
    {"LastEditorCameraTransforms", "lastEditorCameraTransforms", "{}", K::PerItemAction},
    {"LastEditedItemIds", "lastEditedItemIds", "{}", K::PerItemAction},
    {"ScenegraphUiStates", "scenegraphUiStates", "{}", K::PerItemAction},
    {"SnapValues", "snapValues", "{}", K::PerItemMutation},
    {"environmentSettings", "environmentSettings", "{}", K::Environment},
    {"activeEnvironment", "activeEnvironment", "\"prod\"", K::Environment},
}};

// A static null that value() can return by reference for unknown fields.
const Json kNull = nullptr;

// Parsed anew on each call, so each caller gets its own value.
Json defaultOf(const SettingDef& def) { return Json::parse(def.defaultJson); }

// A stored value counts only when it is of the default's kind (any value
// for a setting without a default).
bool fitsKind(const Json& def, const Json& v) {
  // A null default, as studioDockingState has, accepts any stored value; a number default accepts
  // integers and fractions alike.
  if (def.is_null()) return true;
  if (def.is_boolean()) return v.is_boolean();
  if (def.is_number()) return v.is_number();
  if (def.is_string()) return v.is_string();
  if (def.is_array()) return v.is_array();
  if (def.is_object()) return v.is_object();
  return false;
}

const SettingDef& def(std::string_view keyOrField) {
  const SettingDef* d = findSetting(keyOrField);
  // Called only with names written in this file, so an unknown name is a logic error rather than
  // bad stored data.
  if (!d) throw std::logic_error("unknown setting " + std::string(keyOrField));
  return *d;
}

std::string itemIdOf(const Json& item) {
  std::string id = jsonString(item, "_id");
  // Prefers "_id" and falls back to "id" when "_id" gives an empty string.
  return id.empty() ? jsonString(item, "id") : id;
}

Task<void> runLogout(UserSettings* settings) {
  // An exception from deleteDatabase propagates through the returned task.
  settings->deleteDatabase();
  co_return;
}

}  // namespace

std::span<const SettingDef> userSettingsTable() { return kSettings; }

const SettingDef* findSetting(std::string_view keyOrField) {
  // Linear search matching either the stored key or the field, so "Shortcuts" and "shortcuts" find
  // the same entry.
  for (const auto& d : kSettings)
    if (keyOrField == d.key || keyOrField == d.field) return &d;
  return nullptr;
}

UserSettings::UserSettings(std::filesystem::path dataDir, std::string databaseName)
    : store_(std::make_unique<cache::KvStore>(dataDir, std::move(databaseName))),
      secrets_(std::make_unique<cache::SecretBox>(dataDir)) {
  // Every field holds its default before any load, so the getters have a value of the right kind
  // even when the store is empty or unreadable.
  resetToDefaults();
}

UserSettings::~UserSettings() = default;

void UserSettings::resetToDefaults() {
  values_ = Json::object();
  for (const auto& d : kSettings) values_[d.field] = defaultOf(d);
  editedItem_ = nullptr;
}

const Json& UserSettings::value(std::string_view field) const {
  const SettingDef* d = findSetting(field);
  // Lookup goes through the table, so keys and fields both work, and unknown names read as null
  // instead of inserting into values_.
  if (!d) return kNull;
  auto it = values_.find(d->field);
  return it == values_.end() ? kNull : *it;
}

bool UserSettings::loadUserSettings() {
  for (const auto& d : kSettings) {
    std::optional<Json> stored;
    try {
      // A read failure stops the load at once: fields read before it keep their stored values, the
      // rest keep their defaults, and the result is false.
      stored = store_->find(d.key);
    } catch (const cache::KvError& e) {
      error_ = e.what();
      log::error(std::string("Failed to load settings: ") + e.what());
      return false;
    }
    if (!stored) continue;
    Json fallback = defaultOf(d);
    // Tokens are opened before the kind check; an environment record whose token cannot be opened
    // keeps its other fields with a null token.
    if (std::string_view(d.key) == "environmentSettings") *stored = openedEnvironments(*stored);
    // Example: a stored "yes" for muted, whose default is false, is ignored, and muted stays
    // false.
    if (!fitsKind(fallback, *stored)) {
      log::warn(std::string("Ignoring stored setting ") + d.key + " of the wrong kind");
      continue;
    }
    values_[d.field] = std::move(*stored);
  }
  // A damaged database was replaced by an empty one: say so, defaults stand.
  if (!store_->lastError().empty()) error_ = store_->lastError();
  return true;
}

// Returns false and keeps the message in error_ instead of throwing, so callers choose whether to
// report it.
bool UserSettings::write(std::string_view key, const Json& v) {
  try {
    store_->set(key, v);
    return true;
  } catch (const cache::KvError& e) {
    error_ = e.what();
    return false;
  }
}

void UserSettings::setField(const SettingDef& d, Json v) {
  // Memory is updated first and stays changed even when the write fails; the failure is visible
  // only in error_.
  values_[d.field] = v;
  write(d.key, v);
}

void UserSettings::setStudioDockingState(Json state) {
  values_["studioDockingState"] = state;
  if (!write("studioDockingState", state)) log::error("Could not save the docking state: " + error_);
}

void UserSettings::setShortcuts(Json list) {
  // Anything but an array is stored as an empty list.
  if (!list.is_array()) list = Json::array();
  setField(def("Shortcuts"), std::move(list));
}

// Each getter reads its field with get<> directly; the defaults, fitsKind and the typed setters
// keep every field of its default's kind.
bool UserSettings::useTransparentUi() const { return value("useTransparentUi").get<bool>(); }
void UserSettings::setUseTransparentUi(bool on) { setField(def("UseTransparentUi"), on); }
double UserSettings::dockTransparency() const { return value("dockTransparency").get<double>(); }
void UserSettings::setDockTransparency(double v) { setField(def("DockTransparency"), v); }
double UserSettings::dockTransparencyHover() const { return value("dockTransparencyHover").get<double>(); }
void UserSettings::setDockTransparencyHover(double v) { setField(def("DockTransparencyHover"), v); }
bool UserSettings::showStatsOnPlay() const { return value("showStatsOnPlay").get<bool>(); }
void UserSettings::setShowStatsOnPlay(bool on) { setField(def("ShowStatsOnPlay"), on); }
bool UserSettings::fullscreenOnPlay() const { return value("fullscreenOnPlay").get<bool>(); }
void UserSettings::setFullscreenOnPlay(bool on) { setField(def("FullscreenOnPlay"), on); }
bool UserSettings::clearLogOnPlay() const { return value("clearLogOnPlay").get<bool>(); }
void UserSettings::setClearLogOnPlay(bool on) { setField(def("ClearLogOnPlay"), on); }
int UserSettings::physicsDebugMode() const {
  // Modes are 0 to 3; anything else stored reads as off.
  double mode = value("physicsDebugMode").get<double>();
  // Example: a stored 2.7 reads as 2, while 5 or -1 read as 0.
  return mode >= 0 && mode <= 3 ? static_cast<int>(mode) : 0;
}
// The setter stores the int unchecked; physicsDebugMode() maps out-of-range values to 0 on read.
void UserSettings::setPhysicsDebugMode(int mode) { setField(def("PhysicsDebugMode"), mode); }
double UserSettings::masterVolume() const { return value("masterVolume").get<double>(); }
void UserSettings::setMasterVolume(double v) { setField(def("MasterVolume"), v); }
bool UserSettings::muted() const { return value("muted").get<bool>(); }
void UserSettings::setMuted(bool on) { setField(def("Muted"), on); }
bool UserSettings::antialiasing() const { return value("antialiasing").get<bool>(); }
void UserSettings::setAntialiasing(bool on) { setField(def("Antialiasing"), on); }
bool UserSettings::apiProfilerEnabled() const { return value("apiProfilerEnabled").get<bool>(); }
void UserSettings::setApiProfilerEnabled(bool on) { setField(def("ApiProfilerEnabled"), on); }
bool UserSettings::keepCustomViewOnLinkJump() const { return value("keepCustomViewOnLinkJump").get<bool>(); }
void UserSettings::setKeepCustomViewOnLinkJump(bool on) { setField(def("KeepCustomViewOnLinkJump"), on); }
bool UserSettings::firstStartTutorialPlayed() const { return value("firstStartTutorialPlayed").get<bool>(); }
void UserSettings::setFirstStartTutorialPlayed(bool on) { setField(def("FirstStartTutorialPlayed"), on); }

// ---- per-item state

void UserSettings::saveComparing(const char* logPrefix, const char* key, const Json& v) {
  // The stored value is read only to log whether it differs; a read failure leaves before empty
  // and is noted in error_, and the write happens either way.
  std::string before;
  try {
    auto stored = store_->find(key);
    before = stored ? stored->dump() : std::string();
  } catch (const cache::KvError& e) {
    error_ = e.what();
  }
  // An absent stored value compares as empty text, which no dump equals, so the first save always
  // logs changes.
  log::info(std::string(logPrefix) + (before == v.dump() ? "No changes" : "Changes detected"));
  write(key, v);
}

void UserSettings::setLastEditorCameraTransform(const std::string& itemId, Json transform) {
  // Changes memory only; saveLastEditorCameraTransform writes the whole map of all items.
  values_["lastEditorCameraTransforms"][itemId] = std::move(transform);
}

void UserSettings::saveLastEditorCameraTransform(const std::string& itemId, Json transform) {
  setLastEditorCameraTransform(itemId, std::move(transform));
  // The stored key is the table's key, while values_ is indexed by the field name.
  saveComparing("Saving editor camera transform: ", "LastEditorCameraTransforms",
                values_["lastEditorCameraTransforms"]);
}

void UserSettings::setEditedItem(Json item) { editedItem_ = std::move(item); }

void UserSettings::clearEditedItems() {
  editedItem_ = nullptr;
  // Memory only: the stored map keeps its entries until the next saveLastEditedItem writes the
  // cleared map.
  values_["lastEditedItemIds"] = Json::object();
}

void UserSettings::setLastEditedItemId(const std::string& activeItemId) {
  // setEditedItem must come first; without it nothing is recorded, and saveLastEditedItem still
  // writes the map as it stands.
  if (editedItem_.is_null()) {
    log::warn("Could not set last edited item. Edited item is not set!");
    return;
  }
  // Example: activeItemId "A" with edited item {"_id": "B"} records "A": "B".
  values_["lastEditedItemIds"][activeItemId] = itemIdOf(editedItem_);
}

void UserSettings::saveLastEditedItem(const std::string& activeItemId) {
  setLastEditedItemId(activeItemId);
  saveComparing("Saving last edited item: ", "LastEditedItemIds", values_["lastEditedItemIds"]);
}

void UserSettings::setScenegraphUiState(const std::string& itemId, Json state) {
  values_["scenegraphUiStates"][itemId] = std::move(state);
}

void UserSettings::saveModifiedScenegraphUiStatesToStorage() {
  saveComparing("Saving scenegraph UI states: ", "ScenegraphUiStates", values_["scenegraphUiStates"]);
}

void UserSettings::setSnapValues(const std::string& itemId, Json values) {
  values_["snapValues"][itemId] = std::move(values);
}

// Writes without the comparison log; a write failure is only left in error_.
void UserSettings::saveModifiedSnapValuesToStorage() { write("SnapValues", values_["snapValues"]); }

// ---- environments

void UserSettings::setEnvironmentSettings(Json settings) {
  // A non-object is replaced by an empty object, so later per-id lookups always work on an object.
  values_["environmentSettings"] = settings.is_object() ? std::move(settings) : Json::object();
}

void UserSettings::setEnvironmentToken(const std::string& environmentId, std::optional<std::string> token) {
  Json& rec = values_["environmentSettings"][environmentId];
  // A missing or malformed record is replaced by a fresh one; the change stays in memory until
  // saveEnvironmentSettings.
  if (!rec.is_object()) rec = Json::object();
  rec["id"] = environmentId;
  // nullopt stores JSON null, which sealing leaves as it is.
  rec["token"] = token ? Json(*token) : Json(nullptr);
}

std::optional<std::string> UserSettings::environmentToken(const std::string& environmentId) const {
  const Json& envs = environmentSettings();
  auto it = envs.find(environmentId);
  if (it == envs.end() || !it->is_object()) return std::nullopt;
  auto tok = it->find("token");
  // A null or non-string token, as left by a failed open, reads as no token.
  if (tok == it->end() || !tok->is_string()) return std::nullopt;
  return tok->get<std::string>();
}

Json UserSettings::sealedEnvironments(const Json& envs) {
  Json out = envs;
  for (auto& [id, rec] : out.items()) {
    // Only non-null tokens are sealed, and only in the copy, so values_ keeps the opened tokens in
    // memory.
    if (rec.is_object() && rec.contains("token") && !rec["token"].is_null()) rec["token"] = secrets_->seal(rec["token"]);
  }
  return out;
}

Json UserSettings::openedEnvironments(const Json& stored) {
  if (!stored.is_object()) return stored;
  Json out = stored;
  for (auto& [id, rec] : out.items()) {
    if (!rec.is_object() || !rec.contains("token")) continue;
    auto opened = secrets_->open(rec["token"]);
    // A token that cannot be opened becomes null rather than failing the load.
    rec["token"] = opened ? *opened : Json(nullptr);
  }
  return out;
}

void UserSettings::saveEnvironmentSettings() {
  Json sealed;
  try {
    sealed = sealedEnvironments(environmentSettings());
  } catch (const std::exception& e) {
    // Never fall back to storing tokens in the clear.
    error_ = e.what();
    return;
  }
  write("environmentSettings", sealed);
}

const std::string& UserSettings::activeEnvironment() const {
  // The reference points into values_ and stays valid only until the field is next assigned.
  return value("activeEnvironment").get_ref<const std::string&>();
}

// Memory only; saveActiveEnvironment persists it.
void UserSettings::setActiveEnvironment(std::string id) { values_["activeEnvironment"] = std::move(id); }

void UserSettings::saveActiveEnvironment() { write("activeEnvironment", values_["activeEnvironment"]); }

// ---- the store's session keys

std::optional<std::string> UserSettings::loadToken() {
  std::optional<Json> stored;
  try {
    stored = store_->find("token");
  } catch (const cache::KvError& e) {
    error_ = e.what();
    // The failure is recorded and rethrown, so callers can tell a read error from a missing token.
    throw;
  }
  if (!stored) return std::nullopt;
  auto opened = secrets_->open(*stored);
  // A token that cannot be opened, is not a string or is empty reads as signed out.
  if (!opened || !opened->is_string() || opened->get_ref<const std::string&>().empty()) return std::nullopt;
  return opened->get<std::string>();
}

bool UserSettings::saveToken(const std::optional<std::string>& token) {
  // Clearing writes JSON null rather than removing the key.
  if (!token) return write("token", nullptr);
  Json sealed;
  try {
    sealed = secrets_->seal(*token);
  } catch (const std::exception& e) {
    error_ = e.what();
    // When sealing fails nothing is written, so the token is never stored unsealed.
    return false;
  }
  return write("token", sealed);
}

std::optional<std::string> UserSettings::loadActiveClient() {
  try {
    auto v = store_->find("activeClient");
    if (v && v->is_string()) return v->get<std::string>();
    return std::nullopt;
  } catch (const cache::KvError& e) {
    error_ = e.what();
    throw;
  }
}

bool UserSettings::saveActiveClient(const std::optional<std::string>& clientId) {
  return write("activeClient", clientId ? Json(*clientId) : Json(nullptr));
}

bool UserSettings::loadDarkMode() {
  try {
    auto v = store_->find("darkMode");
    // Absent or non-boolean values read as false.
    return v && v->is_boolean() && v->get<bool>();
  } catch (const cache::KvError& e) {
    error_ = e.what();
    throw;
  }
}

bool UserSettings::saveDarkMode(bool on) { return write("darkMode", on); }

// ---- sign-out

void UserSettings::deleteDatabase() {
  try {
    store_->deleteDatabase();
  } catch (const cache::KvError&) {
    // When the database cannot be deleted, the stored tokens are made useless before the error is
    // passed on.
    forgetStoredTokens();
    throw;
  }
}

// The database outlived a sign-out: what it remembers must not sign the
// user in at the next start. Sealed tokens die with the key; tokens an
// older version stored in plain form are overwritten.
void UserSettings::forgetStoredTokens() {
  // Both measures run regardless of each other; the error line appears only when neither the key
  // replacement nor the overwrite succeeded.
  bool keyReplaced = secrets_->replaceKey();
  bool overwritten = write("token", nullptr);
  try {
    if (auto envs = store_->find("environmentSettings"); envs && envs->is_object()) {
      for (auto& [id, rec] : envs->items()) {
        if (rec.is_object() && rec.contains("token")) rec["token"] = nullptr;
      }
      store_->set("environmentSettings", *envs);
    }
  } catch (const cache::KvError&) {
    // A failed read or write of the environment tokens counts as a failed overwrite, even when the
    // token key itself was cleared.
    overwritten = false;
  }
  if (!keyReplaced && !overwritten) log::error("The remembered sign-in could not be removed from this machine");
}

std::function<Task<void>()> UserSettings::logoutHook() {
  // The hook holds a raw pointer, so the UserSettings must outlive every call of it.
  return [self = this]() { return runLogout(self); };
}

}  // namespace q
