// ItemRepo: loading, linking and preparing items, and writing them back.
#include <set>

#include "core/buffer_pool.hpp"
#include "core/errors.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "platform/model/item_repo.hpp"
#include "platform/model/item_repo_impl.hpp"

namespace q::model {
namespace {

std::string versionText(const Json& v) {
  auto num = [&](const char* k, int def) {
    return v.is_object() && v.contains(k) && v[k].is_number() ? v[k].get<std::int64_t>() : def;
  };
  return std::to_string(num("major", 0)) + "." + std::to_string(num("minor", 0)) + "." +
         std::to_string(num("revision", 1));
}

}  // namespace

// ------------------------------------------------------------------ loading

Task<PreparedItem*> ItemRepo::loadItem(std::string id, LoadOptions options) {
  if (auto* loaded = getLoadedItem(id)) co_return loaded;
  if (auto it = loadingItems_.find(id); it != loadingItems_.end()) {
    Pending<PreparedItem*> shared = it->second;
    co_return co_await shared.wait();
  }
  Pending<PreparedItem*> p;
  loadingItems_.emplace(id, p);
  co_return co_await loadShared(this, std::move(id), std::move(options), p);
}

Task<PreparedItem*> ItemRepo::loadShared(ItemRepo* self, std::string id, LoadOptions options,
                                         Pending<PreparedItem*> p) {
  std::string failure;
  try {
    PreparedItem* result = co_await self->doLoad(id, options);
    self->loadingItems_.erase(id);
    p.resolve(result);
    co_return result;
  } catch (...) {
    failure = describeException(std::current_exception());
  }
  std::string message = "ItemRepo: Unable to load item " + id + ": " + failure;
  log::error(message);
  self->loadingItems_.erase(id);
  p.reject(std::make_exception_ptr(LoaderException(message)));
  throw LoaderException(message);
}

Task<PreparedItem*> ItemRepo::doLoad(std::string id, LoadOptions options) {
  auto progress = [&](const char* phase, int percent) {
    if (options.progressCallback)
      options.progressCallback(Json{{"phase", phase}, {"percent", percent}, {"bytesTotal", 0}, {"bytesLoaded", 0}});
  };
  progress("Fetching metadata", 1);
  Json answer;
  bool isPublic = usePublicApi_;
  if (!isPublic) {
    bool failed = false;
    try {
      // Two statements: GCC 12 miscompiles co_await inside a conditional expression.
      if (options.recursive)
        answer = co_await source_.aggregateRecursive(id);
      else
        answer = co_await source_.aggregate(id);
    } catch (...) {
      failed = true;
    }
    if (failed) isPublic = true;
  }
  if (isPublic) answer = co_await source_.publicRecursive(id);
  if (answer.is_object()) answer = Json::array({answer});
  if (!answer.is_array()) throw LoaderException("the answer is not a list of items");

  Json fresh = Json::array();
  for (auto& raw : answer) {
    if (!raw.is_object()) {
      log::warn("ItemRepo: skipping an answered item that is not a record");
      continue;
    }
    if (!getLoadedItem(jsonString(raw, "_id"))) fresh.push_back(std::move(raw));
  }
  if (fresh.empty()) {
    log::warn("After loading the item, it turns out we have them all already loaded! This should not happen!");
    if (auto* loaded = getLoadedItem(id)) co_return loaded;
    throw LoaderException("the item was not answered");
  }

  // Packages bring the items inside them.
  std::vector<std::pair<std::string, Json>> packaged;
  if (packageContentLoader_) {
    for (auto& raw : fresh) {
      if (jsonString(raw, "type") != "Package") continue;
      Json content = co_await packageContentLoader_(raw);
      if (content.is_array()) packaged.emplace_back(jsonString(raw, "_id"), std::move(content));
    }
  }
  for (auto& [pkgId, content] : packaged)
    for (auto& c : content) fresh.push_back(c);

  progress("Preparing data", 100);
  addRawItems(std::move(fresh), isPublic);
  for (auto& [pkgId, content] : packaged) {
    PreparedItem* pkg = getLoadedItem(pkgId);
    bool first = true;
    for (auto& c : content) {
      PreparedItem* inner = getLoadedItem(jsonString(c, "_id"));
      if (!inner || !pkg) continue;
      if (first) {
        pkg->packageContent = inner->id;
        pkg->packageType = inner->type;
        inner->name = pkg->name;
        inner->record["name"] = pkg->name;
        first = false;
      }
      inner->isPackaged = true;
      inner->readOnly = true;
      inner->packageItem = pkg;
    }
  }

  PreparedItem* result = getLoadedItem(id);
  if (!result) throw LoaderException("the item was not answered");
  if (!activeItem_) {
    activeItem_ = result;
    rootItemId_ = result->id;
    Pending<void> listeners = bus_.emit(ItemRepoItemLoaded{result});
    co_await listeners.wait();
  }
  co_return result;
}

std::vector<PreparedItem*> ItemRepo::addRawItems(Json items, bool isPublic) {
  std::vector<PreparedItem*> added;
  if (!items.is_array()) return added;
  for (auto& raw : items) {
    if (!raw.is_object()) continue;
    std::string id = jsonString(raw, "_id");
    if (id.empty()) {
      log::warn("ItemRepo: skipping an item without _id");
      continue;
    }
    if (getLoadedItem(id)) continue;
    auto item = std::make_unique<PreparedItem>();
    item->record = std::move(raw);
    item->id = id;
    item->name = jsonString(item->record, "name");
    item->type = jsonString(item->record, "type");
    item->packageType = jsonString(item->record, "packageType");
    item->instanceId = ids::newId();
    item->isPublic = isPublic;
    item->repo = this;
    added.push_back(item.get());
    loadedItems_.emplace(id, std::move(item));
  }
  // Links against the set and everything loaded before.
  for (auto* item : added) {
    const Json& links = item->record.contains("links") ? item->record["links"] : Json::array();
    if (!links.is_array()) continue;
    for (auto& l : links) {
      std::string to = jsonString(l, "to");
      if (!getLoadedItem(to) && !jsonFlag(l, "stopRecursion"))
        log::warn("Missing link in item '" + item->name + "' (" + item->id + ") to: " + to + " with usage " +
                  jsonString(l, "usage"));
    }
  }
  bool wasRecording = undoRecording_;
  undoRecording_ = false;
  for (auto* item : added) {
    if (item->prepared) {
      log::warn("Trying to prepare an already prepared item: " + item->text());
      continue;
    }
    PrepareContext ctx;
    ctx.findItem = [this](const std::string& id) { return getLoadedItem(id); };
    prepareContent(*item, ctx);
    item->prepared = true;
    resetLinks(*item);
    resolveReadOnly(*item);
  }
  undoRecording_ = wasRecording;

  // Items that reach themselves through links get a warning: walks over
  // links must not follow them forever.
  std::map<std::string, int, std::less<>> state;
  std::vector<std::string> path;
  std::function<bool(PreparedItem*)> visit = [&](PreparedItem* it) -> bool {
    int& s = state[it->id];
    if (s == 2) return false;
    if (s == 1) {
      std::string cycle;
      for (auto& p : path) cycle += p + " -> ";
      log::warn("ItemRepo: items link to each other in a cycle: " + cycle + it->id);
      return true;
    }
    s = 1;
    path.push_back(it->id);
    bool found = false;
    for (auto& l : it->links)
      if (l.item && !found) found = visit(l.item);
    path.pop_back();
    s = 2;
    return found;
  };
  for (auto* item : added)
    if (!state[item->id]) visit(item);
  return added;
}

void ItemRepo::resetLinks(PreparedItem& item) {
  item.links.clear();
  const Json& links = item.record.contains("links") ? item.record["links"] : Json::array();
  if (!links.is_array()) return;
  for (auto& l : links) {
    if (!l.is_object()) continue;
    PreparedLink p;
    p.to = jsonString(l, "to");
    p.usage = jsonString(l, "usage");
    p.stopRecursion = jsonFlag(l, "stopRecursion");
    p.item = p.stopRecursion ? nullptr : getLoadedItem(p.to);
    item.links.push_back(std::move(p));
  }
}

void ItemRepo::resolveReadOnly(PreparedItem& item) {
  if (item.isPackaged) {
    item.readOnly = true;
    return;
  }
  auto it = item.record.find("resultingAcl");
  if (it == item.record.end() || !it->is_array() || it->empty()) {
    item.readOnly = true;
    return;
  }
  if (jsonFlag(user_, "admin") || jsonFlag(user_, "superadmin")) {
    item.readOnly = false;
    return;
  }
  std::string userId = jsonString(user_, "_id");
  std::set<std::string> groups;
  if (user_.contains("groups") && user_["groups"].is_array())
    for (auto& g : user_["groups"]) groups.insert(g.is_string() ? g.get<std::string>() : jsonString(g, "_id"));
  bool canWrite = false;
  for (auto& entry : *it) {
    if (!entry.is_object() || !entry.contains("can") || !entry["can"].is_array()) continue;
    bool write = false;
    for (auto& c : entry["can"])
      if (c == "write") write = true;
    if (!write) continue;
    std::string u = jsonString(entry, "user"), g = jsonString(entry, "group");
    if ((u.empty() && g.empty()) || (!u.empty() && u == userId) || (!g.empty() && groups.count(g))) canWrite = true;
  }
  item.readOnly = !canWrite;
}

Task<PreparedItem*> ItemRepo::loadItemByRelativePath(std::string baseId, std::string path, LoadOptions options) {
  Json id = co_await resolveRelativePath(path, baseId);
  if (!id.is_string() || id.get_ref<const std::string&>().empty())
    throw LoaderException("ItemRepo: Could not resolve path " + path + " for item " + baseId);
  co_return co_await loadItem(id.get<std::string>(), std::move(options));
}

Task<Json> ItemRepo::resolveRelativePath(std::string path, std::string baseId) {
  if (baseId.empty()) baseId = rootItemId_;
  std::string key = baseId + "#" + path;
  if (auto it = resolvedPaths_.find(key); it != resolvedPaths_.end()) co_return it->second;
  Json answer = co_await source_.resolvePath(baseId, path, usePublicApi_);
  if (answer.is_object()) answer = answer.contains("_id") ? answer["_id"] : answer.value("id", Json());
  resolvedPaths_[key] = answer;
  co_return answer;
}

Task<PreparedItem*> ItemRepo::loadPackage(std::string url) {
  if (!packageFileLoader_) throw LoaderException("ItemRepo: no package loader is installed");
  Json items = co_await packageFileLoader_(url);
  if (!items.is_array() || items.empty()) throw LoaderException("ItemRepo: the package holds no items");
  auto added = addRawItems(items, true);
  PreparedItem* root = getLoadedItem(jsonString(items[0], "_id"));
  for (auto* item : added) {
    item->isPackaged = true;
    item->readOnly = true;
    if (item != root) item->packageItem = root;
  }
  if (!root) throw LoaderException("ItemRepo: the package's root item was not prepared");
  // The root names its content entry; the game runs from that.
  const std::string contentId = jsonString(root->record, "packageContent");
  root->packageContent = contentId;
  if (PreparedItem* content = getLoadedItem(contentId)) root->packageType = content->type;
  activeItem_ = root;
  rootItemId_ = root->id;
  co_return root;
}

// ------------------------------------------------------------------ writing back

SaveForm ItemRepo::flattenToSave(PreparedItem& item, std::string& body) {
  try {
    return flattenForSaving(item, body);
  } catch (const std::exception& e) {
    throw LoaderException(e.what());
  }
}

void ItemRepo::setFileContent(PreparedItem& item, std::string fileName, std::string bytes) {
  pendingFiles_[item.id] = {std::move(fileName), std::move(bytes)};
  markDirty(item);
}

void ItemRepo::fileReplaced(PreparedItem& item, const Json& stored) {
  if (!stored.is_object() || !item.record.is_object()) return;
  auto hash = stored.find("hash");
  if (hash == stored.end() || !hash->is_string()) return;
  for (const char* k : {"hash", "filename", "filesize", "itemSize", "mimeType"})
    if (auto v = stored.find(k); v != stored.end()) item.record[k] = *v;
}

bool ItemRepo::existsUnsavedChanges() const {
  for (auto& [id, item] : loadedItems_)
    if (item->isDirty && !item->isGenerated) return true;
  return false;
}

Task<void> ItemRepo::saveItem(PreparedItem& item) {
  if (item.readOnly) {
    log::warn("Not saving read-only item " + item.name);
    co_return;
  }
  Pending<void> done;
  auto counter = std::make_shared<SaveCounter>();
  co_await saveOne(this, &item, done, counter, 1);
}

Task<void> ItemRepo::saveOne(ItemRepo* self, PreparedItem* item, Pending<void> done,
                             std::shared_ptr<SaveCounter> counter, int total) {
  std::string failure;
  try {
    Json oldVersion = item->record.contains("version") && item->record["version"].is_object()
                          ? item->record["version"]
                          : Json{{"major", 0}, {"minor", 0}, {"revision", 1}};
    // The two big records are written straight into the body.
    std::string body = takeLargeBuffer();  // the HTTP client hands it back once sent
    body += '{';
    SaveForm flat = self->flattenToSave(*item, body);
    Json changes = Json::object();
    changes["_id"] = item->id;
    changes["name"] = item->name;
    changes["links"] = flat.links;
    changes["version"] = oldVersion;
    for (const char* k : {"tags", "contributors", "description", "shortDescription", "categories", "license",
                          "allowConversation", "visibility"})
      if (item->record.contains(k)) changes[k] = item->record[k];
    for (auto& [k, v] : changes.items()) {
      body += ',';
      appendJsonString(body, k);
      body += ':';
      appendJson(body, v);
    }
    body += '}';
    if (auto it = self->pendingFiles_.find(item->id); it != self->pendingFiles_.end()) {
      auto file = it->second;
      Json stored = co_await self->source_.uploadFile(item->id, file.first, file.second);
      self->fileReplaced(*item, stored);
      self->pendingFiles_.erase(item->id);
    }
    Task<Json> sending = self->source_.updateItemText(std::move(body));
    Json answer = co_await std::move(sending);
    Json newVersion = answer.is_object() && answer.contains("version") && answer["version"].is_object()
                          ? answer["version"]
                          : oldVersion;
    if (versionText(newVersion) == versionText(oldVersion))
      log::info("Saved item " + item->name + ". New version: " + versionText(newVersion));
    else
      log::info("Saved item " + item->name + ". Version " + versionText(oldVersion) + " -> " + versionText(newVersion));
    item->record["version"] = newVersion;
    item->isDirty = false;
    // The attribute values stay in the tree, as after a load.
    item->record["links"] = std::move(flat.allLinks);
    item->links = std::move(flat.prepared);
    ++counter->done;
    self->bus_.emitSync(ItemRepoItemSaved{item, counter->done, total});
    done.resolve();
    co_return;
  } catch (...) {
    failure = describeException(std::current_exception());
  }
  log::error("Error saving item " + item->name + ": " + failure);
  done.reject(std::make_exception_ptr(RuntimeException(failure)));
  throw RuntimeException(failure);
}

Task<void> ItemRepo::save() {
  log::info("Saving changes in loaded items...");
  std::vector<PreparedItem*> dirty;
  for (auto& [id, item] : loadedItems_) {
    if (!item->isDirty || item->id.empty() || item->isGenerated) continue;
    // The platform would refuse it; its changes stay local (and dirty).
    if (item->readOnly) {
      log::warn("Not saving read-only item " + item->name);
      continue;
    }
    dirty.push_back(item.get());
  }
  if (dirty.empty()) {
    log::info("No changes detected.");
    co_return;
  }
  auto counter = std::make_shared<SaveCounter>();
  int total = static_cast<int>(dirty.size());
  std::vector<Pending<void>> parts;
  for (auto* item : dirty) {
    Pending<void> p;
    parts.push_back(p);
    // Failures are logged by saveOne and reach us through whenAll.
    q::spawn(bus_.executor(), saveOne(this, item, p, counter, total), [](std::exception_ptr) {});
  }
  Pending<void> all = whenAll(bus_.executor(), parts);
  std::string failure;
  try {
    co_await all.wait();
  } catch (...) {
    failure = describeException(std::current_exception());
  }
  if (!failure.empty()) {
    log::error("Error saving: " + failure);
    throw RuntimeException(failure);
  }
  log::info("Saved successfully");
  bus_.emitSync(ItemRepoItemsSaved{});
}

}  // namespace q::model
