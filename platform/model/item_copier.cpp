/*
 * Copies items into a folder through the API and keeps a loaded repository in step. runTest
 * compares each element's name with the destination's current items and subfolders and returns a
 * conflict report. runCopy runs that test, sends the copy request for items only, points loaded
 * links from each original to its clone, and announces the change. Each public method packs its
 * arguments into a shared Call that the static coroutine keeps alive while it awaits.
 */
#include "platform/model/item_copier.hpp"

#include <map>

#include "core/log.hpp"
#include "platform/api_client.hpp"
#include "platform/model/item_repo.hpp"

namespace q::model {

struct ItemCopier::Call {
  std::vector<CopyElement> elements;
  std::string dest;
  bool deepCopy = false;
  bool overwrite = false;
};

ItemCopier::ItemCopier(ApiClient& api, ItemRepo* repo) : api_(api), repo_(repo) {}

Task<Json> ItemCopier::testCopyItems(std::vector<CopyElement> elements, std::string destFolder) {
  auto call = std::make_shared<Call>();
  call->elements = std::move(elements);
  call->dest = std::move(destFolder);
  return runTest(this, call);
}

Task<Json> ItemCopier::copyItems(std::vector<CopyElement> elements, std::string destFolder, bool deepCopy,
                                 bool overwrite) {
  auto call = std::make_shared<Call>();
  call->elements = std::move(elements);
  call->dest = std::move(destFolder);
  call->deepCopy = deepCopy;
  call->overwrite = overwrite;
  return runCopy(this, call);
}

Task<Json> ItemCopier::runTest(ItemCopier* self, std::shared_ptr<Call> call) {
  ApiClient& api = self->api_;
  // The destination as it is now, not as a cache remembers it.
  Task<Json> itemsRequest = api.getItemsInFolderList(call->dest, true);
  Json items = co_await std::move(itemsRequest);
  Task<Json> foldersRequest = api.getFoldersInFolderList(call->dest);
  Json folders = co_await std::move(foldersRequest);
  // A name taken by an item or a subfolder counts as a conflict, but only item names carry an id;
  // with duplicate item names, emplace keeps the first id. For example, an item "Box" copied into
  // a folder holding item "Box" (id x) gives conflicted true and conflictedItemId x. A folder
  // "Maps" clashing with subfolder "Maps" gives conflicted true with a null id.
  std::map<std::string, std::string> itemIdByName;
  std::map<std::string, bool> taken;
  for (const auto& it : items.is_array() ? items : Json::array()) {
    std::string name = jsonString(it, "name");
    itemIdByName.emplace(name, jsonString(it, "_id"));
    taken[name] = true;
  }
  for (const auto& f : folders.value("children", Json::array())) taken[jsonString(f, "name")] = true;

  Json report = Json::array();
  for (const auto& e : call->elements) {
    Json data;
    // An item already loaded in the repository is reported from its record without a request;
    // folders are always fetched.
    PreparedItem* loaded = !e.isFolder && self->repo_ ? self->repo_->getLoadedItem(e.id) : nullptr;
    if (loaded) {
      data = loaded->record;
    } else if (e.isFolder) {
      Task<Json> request = api.getFolder(e.id);
      data = co_await std::move(request);
    } else {
      Task<Json> request = api.getItem(e.id);
      data = co_await std::move(request);
    }
    std::string name = jsonString(data, "name");
    Json entry = Json::object();
    entry["_id"] = e.id;
    entry["isFolder"] = e.isFolder;
    entry["data"] = data;
    entry["name"] = name;
    entry["conflicted"] = taken.count(name) > 0;
    auto same = itemIdByName.find(name);
    entry["conflictedItemId"] = same == itemIdByName.end() ? Json(nullptr) : Json(same->second);
    report.push_back(std::move(entry));
  }
  co_return report;
}

Task<Json> ItemCopier::runCopy(ItemCopier* self, std::shared_ptr<Call> call) {
  ApiClient& api = self->api_;
  Task<Json> testing = runTest(self, call);
  Json test = co_await std::move(testing);
  std::vector<std::string> ids;
  // Folders appear in the report but not in the copy request; only item ids are sent.
  for (const auto& e : call->elements) {
    if (!e.isFolder) ids.push_back(e.id);
  }
  Task<Json> request = api.copyItems(ids, call->dest, call->deepCopy, call->overwrite);
  Json pairs = co_await std::move(request);
  std::map<std::string, std::string> replacedByOriginal;
  // Maps each element's id to the destination item of the same name that the copy may replace.
  for (const auto& t : test) {
    if (t["conflictedItemId"].is_string()) replacedByOriginal[jsonString(t, "_id")] = t["conflictedItemId"];
  }
  if (self->repo_) {
    for (const auto& pair : pairs.is_array() ? pairs : Json::array()) {
      std::string original = jsonString(pair, "original");
      std::string clone = jsonString(pair, "clone");
      if (original.empty() || clone.empty()) continue;
      // An overwritten item keeps its id with new content: copies of it
      // that are loaded are read again.
      auto replaced = replacedByOriginal.find(original);
      if (call->overwrite && replaced != replacedByOriginal.end() && replaced->second == clone &&
          self->repo_->getLoadedItem(clone)) {
        Task<void> reload = self->repo_->forceUpdateLink(clone);
        co_await std::move(reload);
      }
      // Every loaded link to the original is then pointed at the clone; pairs missing either id
      // were skipped above. Without a repository this whole step is skipped, but both events below
      // are still sent.
      Task<void> redirect = self->repo_->replaceLink(original, clone);
      co_await std::move(redirect);
    }
  }
  // Both events go out synchronously after all link updates, the folder change first.
  api.eventBus().emitSync(FolderChanged{{call->dest}});
  api.eventBus().emitSync(ItemsCopied{pairs});
  co_return pairs;
}

}  // namespace q::model
