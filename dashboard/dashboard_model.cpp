#include "dashboard/dashboard_model.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <exception>
#include <set>
#include <utility>

#include "app/store.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "platform/api_client.hpp"
#include "platform/cache/kv_store.hpp"

namespace q::dashboard {

// ---- context

DashboardContext contextFromQuery(const Query& query, const std::optional<std::string>& defaultGroup) {
  DashboardContext ctx;
  auto get = [&](const char* key) -> std::optional<std::string> {
    auto it = query.find(key);
    if (it == query.end()) return std::nullopt;
    return it->second;
  };
  if (auto folder = get("folder"); folder && !folder->empty()) ctx.folder = folder;
  ctx.view = get("view") == "assets" ? "assets" : "games";
  auto type = get("type");
  auto group = get("groupID");
  if (type == "user") {
    ctx.type = "user";
  } else if (type == "group" && group && !group->empty()) {
    ctx.type = "group";
    ctx.groupID = group;
  } else if (defaultGroup) {
    ctx.type = "group";
    ctx.groupID = defaultGroup;
  } else {
    ctx.type = "user";
  }
  return ctx;
}

bool isDefaultContext(const DashboardContext& ctx, const std::optional<std::string>& defaultGroup) {
  if (!defaultGroup) return ctx.type == "user";
  return ctx.type == "group" && ctx.groupID == defaultGroup;
}

Query queryForTab(Query query, const ContextEntry& tab) {
  query["type"] = tab.type;
  if (tab.type == "group" && tab.groupID) {
    query["groupID"] = *tab.groupID;
  } else {
    query.erase("groupID");
  }
  query.erase("folder");
  return query;
}

Query queryForView(Query query, const std::string& view) {
  if (view == "assets") {
    query["view"] = "assets";
  } else {
    query.erase("view");
  }
  query.erase("folder");
  return query;
}

Query queryForFolder(Query query, const std::string& folderId) {
  query["folder"] = folderId;
  return query;
}

DefaultGroupStore::DefaultGroupStore(std::filesystem::path dataDir)
    : kv_(std::make_unique<cache::KvStore>(std::move(dataDir), "localStorage")) {}
DefaultGroupStore::~DefaultGroupStore() = default;

std::optional<std::string> DefaultGroupStore::get() {
  try {
    Json v = kv_->get(kKey);
    if (v.is_string() && !v.get<std::string>().empty()) return v.get<std::string>();
  } catch (const std::exception& e) {
    log::warn(std::string("Reading the default workspace failed: ") + e.what());
  }
  return std::nullopt;
}

void DefaultGroupStore::markDefault(const DashboardContext& ctx) {
  try {
    if (ctx.type == "group" && ctx.groupID) {
      kv_->set(kKey, *ctx.groupID);
    } else {
      kv_->remove(kKey);
    }
  } catch (const std::exception& e) {
    log::warn(std::string("Storing the default workspace failed: ") + e.what());
  }
}

bool ClickTracker::click(const std::string& cardId) {
  const double now = clock_.nowMs();
  auto it = last_.find(cardId);
  const bool isDouble = it != last_.end() && now - it->second < 300;
  last_[cardId] = now;
  return isDouble;
}

// ---- names

std::vector<NameRule> nameRules() {
  return {{NameRule::Required, 0, {}, "Field is required"},
          {NameRule::MaxLength, 30, {}, "Must be at most 30 character long."}};
}

std::optional<std::string> checkName(const std::string& name, const std::vector<NameRule>& rules) {
  // Lengths count characters, not bytes.
  std::size_t chars = 0;
  for (unsigned char c : name) chars += (c & 0xC0) != 0x80;
  bool blank = std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isspace(c); });
  for (const auto& r : rules) {
    switch (r.kind) {
      case NameRule::Required:
        if (blank) return r.message;
        break;
      case NameRule::MaxLength:
        if (chars > r.n) return r.message.empty() ? "Must be at most " + std::to_string(r.n) + " character long." : r.message;
        break;
      case NameRule::MinLength:
        if (chars < r.n) return r.message.empty() ? "Must be at least " + std::to_string(r.n) + " character long." : r.message;
        break;
      case NameRule::NotValue:
        if (name == r.value) return r.message;
        break;
    }
  }
  return std::nullopt;
}

// ---- formats

std::string formatSize(std::uint64_t bytes) {
  char buf[64];
  const double b = static_cast<double>(bytes);
  if (bytes >= 1000000000ull) {
    std::snprintf(buf, sizeof buf, "%.2f GB", b / 1e9);
  } else if (bytes >= 1000000ull) {
    std::snprintf(buf, sizeof buf, "%.2f MB", b / 1e6);
  } else {
    std::snprintf(buf, sizeof buf, "%.2f KB", b / 1e3);
  }
  return buf;
}

std::optional<double> parseIsoTime(const std::string& iso) {
  int y, mo, d, h = 0, mi = 0;
  double s = 0;
  int n = std::sscanf(iso.c_str(), "%d-%d-%dT%d:%d:%lf", &y, &mo, &d, &h, &mi, &s);
  if (n < 3 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s >= 61) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = 0;
  std::time_t t = ::timegm(&tm);
  return static_cast<double>(t) * 1000.0 + s * 1000.0;
}

std::string formatUpdateTime(const std::string& iso, double nowMs) {
  auto when = parseIsoTime(iso);
  if (!when) return iso;
  auto localDay = [](double ms) {
    std::time_t t = static_cast<std::time_t>(std::floor(ms / 1000.0));
    std::tm tm{};
    ::localtime_r(&t, &tm);
    return tm;
  };
  std::tm a = localDay(*when), now = localDay(nowMs);
  auto dayNumber = [](std::tm tm) {
    tm.tm_hour = 12;
    tm.tm_min = tm.tm_sec = 0;
    tm.tm_isdst = -1;
    return static_cast<long>(std::floor(static_cast<double>(::timegm(&tm)) / 86400.0));
  };
  long diff = dayNumber(now) - dayNumber(a);
  if (diff == 0) return "today";
  if (diff == 1) return "yesterday";
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s %d, %d", kMonths[a.tm_mon], a.tm_mday, a.tm_year + 1900);
  return buf;
}

// ---- dialogs

std::string FolderDialog::title() const {
  switch (kind) {
    case DialogKind::CreateFolder:
      return "Create folder";
    case DialogKind::Rename:
      return "Rename " + type;
    case DialogKind::Duplicate:
      return "Duplicate " + type;
    case DialogKind::Delete:
      return "Delete " + type;
    case DialogKind::None:
      break;
  }
  return {};
}

std::optional<std::string> FolderDialog::nameError() const {
  if (kind == DialogKind::Rename || kind == DialogKind::Duplicate) return checkName(name, nameRules());
  return std::nullopt;
}

bool FolderDialog::canSubmit() const { return open() && !busy && !nameError(); }

FolderDialogs::FolderDialogs(ApiClient& api, Clock& clock, AppStore* store) : api_(api), clock_(clock), store_(store) {}

void FolderDialogs::openCreateFolder(std::optional<std::string> parent) {
  dialog = FolderDialog{};
  dialog.kind = DialogKind::CreateFolder;
  dialog.folderId = parent.value_or("");
  dialog.type = "folder";
}

void FolderDialogs::openRename(std::string folderId, std::string type, std::string oldName) {
  dialog = FolderDialog{};
  dialog.kind = DialogKind::Rename;
  dialog.folderId = std::move(folderId);
  dialog.type = std::move(type);
  dialog.oldName = oldName;
  dialog.name = std::move(oldName);
}

void FolderDialogs::openDuplicate(std::string folderId, std::string type, std::string oldName) {
  dialog = FolderDialog{};
  dialog.kind = DialogKind::Duplicate;
  dialog.folderId = std::move(folderId);
  dialog.type = std::move(type);
  dialog.name = oldName + " (Copy)";
  dialog.oldName = std::move(oldName);
}

void FolderDialogs::openDelete(std::string folderId, std::string type, std::string oldName) {
  dialog = FolderDialog{};
  dialog.kind = DialogKind::Delete;
  dialog.folderId = std::move(folderId);
  dialog.type = std::move(type);
  dialog.oldName = std::move(oldName);
}

void FolderDialogs::close() {
  if (!dialog.busy) dialog = FolderDialog{};
}

Task<bool> FolderDialogs::submit(std::optional<std::string> currentFolder) {
  return submitImpl(this, std::make_shared<std::optional<std::string>>(std::move(currentFolder)), alive_);
}

Task<bool> FolderDialogs::submitImpl(FolderDialogs* self, std::shared_ptr<std::optional<std::string>> current,
                                     std::shared_ptr<bool> alive) {
  FolderDialog& d = self->dialog;
  if (!d.canSubmit()) co_return false;
  d.busy = true;
  d.error.clear();
  const DialogKind kind = d.kind;
  std::string failure;
  try {
    switch (kind) {
      case DialogKind::CreateFolder: {
        Json record = {{"name", d.name}};
        if (!d.folderId.empty()) record["parent"] = d.folderId;
        co_await self->api_.createFolder(record);
        break;
      }
      case DialogKind::Rename: {
        Json record = {{"_id", d.folderId}, {"name", d.name}};
        co_await self->api_.updateFolder(record);
        break;
      }
      case DialogKind::Delete: {
        Json id = d.folderId;
        co_await self->api_.deleteFolder(id);
        break;
      }
      case DialogKind::Duplicate: {
        if (!*current) throw InvalidStateException("There is no current folder to duplicate into");
        std::string destination = **current;
        co_await runCloneJob(self, destination);
        break;
      }
      case DialogKind::None:
        break;
    }
  } catch (const std::exception& e) {
    failure = e.what();
    if (failure.empty()) failure = "The operation failed";
  }
  if (!*alive) co_return false;
  if (!failure.empty()) {
    log::error("[Dashboard] " + d.title() + ": " + failure);
    d.busy = false;
    d.progress.reset();
    d.error = failure;
    if (kind == DialogKind::CreateFolder && self->store_) self->store_->setError(failure);
    co_return false;
  }
  self->dialog = FolderDialog{};
  co_return true;
}

Task<void> FolderDialogs::runCloneJob(FolderDialogs* self, std::string destination) {
  FolderDialog& d = self->dialog;
  Json parameters = Json::array();
  parameters.push_back({{"name", "Destination Folder"}, {"value", destination}});
  parameters.push_back({{"name", "Folder Name"}, {"value", d.name}});
  parameters.push_back({{"name", "Ignore External"}, {"value", true}});
  parameters.push_back({{"name", "Ignored Subfolder Names"}, {"value", "published"}});
  Json element = {{"_id", d.folderId}, {"isFolder", true}};
  Json job = {{"type", "JS:CloneFolder"}, {"parameters", parameters}, {"elements", Json::array({element})}};
  d.progress = 0.0;
  Json created = co_await self->api_.createJob(job);
  std::string jobId = created.is_string() ? created.get<std::string>() : jsonString(created, "_id");
  if (jobId.empty()) throw RuntimeException("The duplication job could not be started");
  auto alive = self->alive_;
  for (;;) {
    co_await self->clock_.sleep(self->pollMs);
    if (!*alive) co_return;
    Json state = co_await self->api_.getJobState(jobId);
    if (!*alive) co_return;
    auto s = state.find("state");
    const int code = s != state.end() && s->is_number() ? s->get<int>() : 0;
    if (code == 1) {
      auto p = state.find("progress");
      if (p != state.end() && p->is_number()) self->dialog.progress = p->get<double>() / 100.0;
    } else if (code == 3) {
      self->dialog.progress = 1.0;
      co_await self->clock_.sleep(self->pollMs);
      co_return;
    } else if (code == 2) {
      std::string error = jsonString(state, "error");
      throw RuntimeException(error.empty() ? "The duplication failed" : error);
    }
  }
}

// ---- game creation

CreateGameDialog::CreateGameDialog(ApiClient& api, Clock& clock, std::string emptyTemplateId, std::string towerBlocksId,
                                   std::string beeGameId)
    : api_(api), clock_(clock) {
  presets = {{"empty", "Empty Game", std::move(emptyTemplateId)},
             {"tower_blocks", "Tower Blocks", std::move(towerBlocksId)},
             {"bee_game", "Bee Game", std::move(beeGameId)}};
}

CreateGameDialog::~CreateGameDialog() { *alive_ = false; }

void CreateGameDialog::open(std::optional<std::string> folder) {
  open_ = true;
  folder_ = std::move(folder);
  step = Step::Select;
  preset.clear();
  name.clear();
  notUnique.clear();
  createdId.clear();
  createdName.clear();
  error.clear();
}

void CreateGameDialog::close() {
  if (step != Step::Processing) open_ = false;
}

bool CreateGameDialog::presetUsable(const GamePreset& p) const {
  // An empty game works without a template (the service then uses its
  // own); a starter game needs its package.
  return p.id == "empty" || !p.source.empty();
}

std::optional<std::string> CreateGameDialog::nameError() const {
  if (auto e = checkName(name, nameRules())) return e;
  if (!notUnique.empty()) return notUnique;
  return std::nullopt;
}

void CreateGameDialog::next() {
  for (const auto& p : presets) {
    if (p.id == preset && presetUsable(p)) step = Step::Name;
  }
}

Task<bool> CreateGameDialog::create() { return createImpl(this, alive_); }

Task<bool> CreateGameDialog::createImpl(CreateGameDialog* self, std::shared_ptr<bool> alive) {
  if (self->step != Step::Name && self->step != Step::Select) co_return false;
  GamePreset chosen;
  for (const auto& p : self->presets) {
    if (p.id == self->preset) chosen = p;
  }
  if (chosen.id.empty() || !self->presetUsable(chosen)) co_return false;
  if (chosen.id == "empty" && checkName(self->name, nameRules())) co_return false;
  self->step = Step::Processing;
  self->error.clear();
  ApiClient& api = self->api_;
  const std::string parent = self->folder_.value_or("");
  try {
    if (chosen.id == "empty") {
      Json folderRecord = {{"name", self->name}, {"parent", parent}};
      Json folder = co_await api.createFolder(folderRecord);
      std::string folderId = folder.is_string() ? folder.get<std::string>() : jsonString(folder, "_id");
      Json item = {{"name", "Main"}, {"type", "Project"}, {"folder", folderId}, {"flags", Json::array({"original"})}};
      std::string templateId = chosen.source;
      if (templateId.empty()) {
        // Not configured: the platform's own "Empty Game" template, so the
        // game starts with its scene.
        Json templates = co_await api.getItemTemplatesList();
        for (const auto& t : templates.is_array() ? templates : Json::array()) {
          if (jsonString(t, "name") == "Empty Game") templateId = jsonString(t, "_id");
        }
      }
      if (!templateId.empty()) item["itemTemplate"] = templateId;
      Json created = co_await api.createItem(item);
      if (!*alive) co_return false;
      self->createdId = created.is_string() ? created.get<std::string>() : jsonString(created, "_id");
      self->createdName = self->name;
    } else {
      // The name the user typed (the starter's own name when none), numbered
      // when taken: a user who names the game expects to find it so.
      FolderListingOptions plain;
      Json listing = co_await api.getFoldersInFolderList(parent, plain);
      std::set<std::string> taken;
      for (const auto& c : listing.value("children", Json::array())) taken.insert(jsonString(c, "name"));
      const std::string base = checkName(self->name, nameRules()) ? chosen.name : self->name;
      std::string folderName = base;
      for (int n = 1; taken.count(folderName); ++n) folderName = base + " (" + std::to_string(n) + ")";
      Json folderRecord = {{"name", folderName}, {"parent", parent}, {"hidden", true}};
      Json folder = co_await api.createFolder(folderRecord);
      std::string folderId = folder.is_string() ? folder.get<std::string>() : jsonString(folder, "_id");
      Json parameters = Json::array();
      parameters.push_back({{"name", "Destination Folder"}, {"value", folderId}});
      parameters.push_back({{"name", "Make Destination Visible"}, {"value", true}});
      parameters.push_back({{"name", "Set Original Flag"}, {"value", true}});
      Json element = {{"_id", chosen.source}, {"isFolder", false}};
      Json job = {{"type", "JS:Unpackage"}, {"parameters", parameters}, {"elements", Json::array({element})}};
      Json jobAnswer = co_await api.createJob(job);
      std::string jobId = jobAnswer.is_string() ? jobAnswer.get<std::string>() : jsonString(jobAnswer, "_id");
      for (;;) {
        co_await self->clock_.sleep(self->pollMs);
        if (!*alive) co_return false;
        Json state = co_await api.getJobState(jobId);
        if (!*alive) co_return false;
        auto st = state.find("state");
        const int code = st != state.end() && st->is_number() ? st->get<int>() : 0;
        const std::string logText = jsonString(state, "log");
        if (code == 3 && logText.rfind("UNPACKAGED", 0) == 0 && logText.size() > 11) {
          self->createdId = logText.substr(11);
          self->createdName = folderName;
          break;
        }
        if (code == 3 || code == 2) throw RuntimeException(logText.empty() ? jsonString(state, "error") : logText);
      }
    }
  } catch (const std::exception& e) {
    if (!*alive) co_return false;
    const std::string message = e.what();
    if (message == "Folder or item with that name already exists") {
      self->notUnique = "This name is not unique in the current folder";
      self->step = Step::Name;
    } else {
      log::error("[Dashboard] Creating the game failed: " + message);
      self->error = message;
      self->step = Step::Error;
    }
    co_return false;
  }
  self->step = Step::Success;
  co_return true;
}

// ---- tabs

namespace {

Task<std::vector<ContextEntry>> contextListImpl(ApiClient* apiPtr, std::shared_ptr<std::optional<std::string>> clientPtr) {
  ApiClient& api = *apiPtr;
  const std::optional<std::string>& activeClient = *clientPtr;
  std::vector<ContextEntry> list;
  Json me = co_await api.me(false);
  ContextEntry user{"user", std::nullopt, jsonString(me, "name"), ""};
  try {
    std::string id = jsonString(me, "_id");
    Json avatar = co_await api.getAvatar(128, id);
    user.avatarImage = jsonString(avatar, "avatar");
  } catch (const std::exception& e) {
    log::warn(std::string("[Dashboard] No avatar: ") + e.what());
  }
  list.push_back(user);
  for (const auto& g : me.value("groups", Json::array())) {
    std::string gid = g.is_string() ? g.get<std::string>() : jsonString(g, "_id");
    if (gid.empty()) continue;
    ContextEntry entry{"group", gid, gid, ""};
    try {
      std::string client = activeClient.value_or("");
      Json info = co_await api.getGroupPublicInfo(gid, client, 128);
      if (!jsonString(info, "name").empty()) entry.name = jsonString(info, "name");
      entry.avatarImage = jsonString(info, "avatar");
    } catch (const std::exception& e) {
      log::warn(std::string("[Dashboard] Group info: ") + e.what());
    }
    list.push_back(entry);
  }
  co_return list;
}

}  // namespace

Task<std::vector<ContextEntry>> loadContextList(ApiClient& api, std::optional<std::string> activeClient) {
  return contextListImpl(&api, std::make_shared<std::optional<std::string>>(std::move(activeClient)));
}

}  // namespace q::dashboard
