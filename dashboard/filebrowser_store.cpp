#include "dashboard/filebrowser_store.hpp"

#include <algorithm>
#include <exception>
#include <set>
#include <utility>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "platform/api_client.hpp"
#include "platform/cache/attachment_cache.hpp"

namespace q::dashboard {

namespace {

// Thrown inside an update that a newer one superseded.
struct Superseded {};

std::string viewTitle(const std::string& view) { return view == "assets" ? "Assets" : "Games"; }

}  // namespace

// ---- drag payloads

std::string dragPayload(const std::vector<std::string>& ids) { return Json{{"ids", ids}}.dump(); }

std::vector<std::string> parseDragPayload(const std::string& payload) {
  std::vector<std::string> ids;
  auto doc = parseJson(payload);
  if (!doc || !doc->is_object()) return ids;
  auto it = doc->find("ids");
  if (it == doc->end() || !it->is_array()) return ids;
  for (const auto& id : *it) {
    if (!id.is_string()) return {};
    ids.push_back(id.get<std::string>());
  }
  return ids;
}

std::string dragLabel(const std::string& type, const std::string& view, const std::vector<std::string>& ids,
                      const std::string& singleName) {
  if (ids.size() == 1) return singleName;
  std::string kind = type == "folders" ? "Folders" : viewTitle(view);
  return std::to_string(ids.size()) + " " + kind;
}

bool ItemCard::hasPreview() const {
  if (!attachments.is_array()) return false;
  for (const auto& a : attachments) {
    if ((a.is_string() && a.get<std::string>() == "preview") || jsonString(a, "name") == "preview") return true;
  }
  return false;
}

// ---- previews

namespace {

Json previewEntry(const Json& attachments) {
  if (attachments.is_array()) {
    for (const auto& a : attachments) {
      if ((a.is_string() && a.get<std::string>() == "preview") || jsonString(a, "name") == "preview") return a;
    }
  }
  return nullptr;
}

}  // namespace

PreviewCache::PreviewCache(ApiClient& api) : api_(api) {}

Task<std::string> PreviewCache::get(const ItemCard& card) {
  // The listing's preview entry and update time name this version of the
  // preview: a kept copy under another key is older and is fetched anew.
  const Json entry = previewEntry(card.attachments);
  return getImpl(this, card.id, entry.dump() + "@" + card.updatedAt);
}

Task<std::string> PreviewCache::getImpl(PreviewCache* self, std::string itemId, std::string version) {
  const std::string name = "preview";
  const std::optional<std::string> size = std::to_string(kSize);
  const std::optional<int> index;
  if (cache::AttachmentCache* attachments = self->api_.getAttachmentCache()) {
    cache::Bytes got = co_await attachments->get(itemId, name, size, index, false, version);
    if (!got || got->empty()) throw RuntimeException("The preview of " + itemId + " could not be downloaded");
    co_return *got;
  }
  BinaryResult r = co_await self->api_.downloadAttachment(itemId, name, size, index);
  co_return std::move(r.blob);
}

// ---- file browser

FilebrowserStore::FilebrowserStore(ApiClient& api) : api_(api) {}
FilebrowserStore::~FilebrowserStore() { *alive_ = false; }

Task<void> FilebrowserStore::update(DashboardContext ctx) {
  const std::uint64_t gen = ++generation_;
  isLoading = true;
  return updateImpl(this, std::make_shared<DashboardContext>(std::move(ctx)), gen, alive_);
}

Task<void> FilebrowserStore::updateImpl(FilebrowserStore* self, std::shared_ptr<DashboardContext> ctxPtr,
                                        std::uint64_t gen, std::shared_ptr<bool> alive) {
  const DashboardContext& ctx = *ctxPtr;
  ApiClient& api = self->api_;
  std::exception_ptr failure;
  auto check = [&] {
    if (!*alive || gen != self->generation_) throw Superseded{};
  };
  try {
    // The workspace root.
    std::string root;
    if (ctx.type == "group") {
      std::string group = ctx.groupID.value_or("");
      Json folder = co_await api.getGroupFolder(group);
      check();
      root = folder.is_string() ? folder.get<std::string>() : jsonString(folder, "_id");
      if (root.empty()) throw RuntimeException("Can't find group folder for group " + group);
    } else {
      Json home = co_await api.getHomeFolder();
      check();
      root = home.is_string() ? home.get<std::string>() : jsonString(home, "_id");
      if (root.empty()) throw RuntimeException("The home folder could not be found");
    }

    // The view's root folder, created on first visit.
    FolderListingOptions plain;
    Json rootListing = co_await api.getFoldersInFolderList(root, plain);
    check();
    std::string mainFolder;
    for (const auto& child : rootListing.value("children", Json::array())) {
      if (jsonString(child, "name") == ctx.view) {
        mainFolder = jsonString(child, "_id");
        break;
      }
    }
    if (mainFolder.empty()) {
      Json record = {{"name", ctx.view}, {"parent", root}, {"returnIfExists", true}};
      Json created = co_await api.createFolder(record);
      check();
      mainFolder = created.is_string() ? created.get<std::string>() : jsonString(created, "_id");
      if (mainFolder.empty()) throw RuntimeException("The " + ctx.view + " folder could not be created");
    }

    const std::string shown = ctx.folder.value_or(mainFolder);
    Json path = co_await api.getFolderPath(shown);
    check();
    std::vector<Breadcrumb> crumbs{{mainFolder, viewTitle(ctx.view), true}};
    bool afterMain = false;
    for (const auto& el : path.value("elements", Json::array())) {
      std::string id = jsonString(el, "id");
      if (id.empty()) id = jsonString(el, "_id");
      if (afterMain) crumbs.push_back({id, jsonString(el, "name"), false});
      if (id == mainFolder) afterMain = true;
    }

    FolderListingOptions asItems;
    asItems.folderAsItemFlag = "original";
    asItems.returnLatestPackage = true;
    asItems.withStats = true;
    Json itemListing = co_await api.getFoldersInFolderList(shown, asItems);
    check();
    std::vector<ItemCard> items;
    for (const auto& child : itemListing.value("children", Json::array())) {
      auto it = child.find("item");
      if (it == child.end() || !it->is_object()) continue;
      const Json& item = *it;
      ItemCard card;
      card.id = jsonString(item, "_id");
      card.folderId = jsonString(child, "_id");
      card.name = jsonString(child, "name");
      card.attachments = item.value("attachments", Json::array());
      card.createdAt = jsonString(child, "createdAt");
      card.updatedAt = jsonString(child, "updatedAt");
      card.totalSize = jsonCount(child, "contentSize");
      if (card.totalSize == 0 && child.contains("stats")) card.totalSize = jsonCount(child["stats"], "size");
      card.latestPackage = item.contains("latestPackage") ? item["latestPackage"] : child.value("latestPackage", Json());
      card.isGame = ctx.view == "games";
      card.views = jsonCount(item, "views");
      items.push_back(std::move(card));
    }
    std::stable_sort(items.begin(), items.end(),
                     [](const ItemCard& a, const ItemCard& b) { return a.updatedAt > b.updatedAt; });

    FolderListingOptions asMain;
    asMain.folderAsItemName = "Main";
    Json folderListing = co_await api.getFoldersInFolderList(shown, asMain);
    check();
    std::set<std::string> itemFolders;
    for (const auto& c : items) itemFolders.insert(c.folderId);
    std::vector<FolderCard> folders;
    for (const auto& child : folderListing.value("children", Json::array())) {
      if (child.contains("item") && child["item"].is_object()) continue;
      FolderCard card{jsonString(child, "_id"), jsonString(child, "name"), jsonString(child, "createdAt"), jsonString(child, "updatedAt"),
                      jsonCount(child, "contentSize")};
      // A game whose main item is not named "Main" is still a game card.
      if (itemFolders.count(card.id)) continue;
      folders.push_back(std::move(card));
    }
    std::stable_sort(folders.begin(), folders.end(),
                     [](const FolderCard& a, const FolderCard& b) { return a.createdAt > b.createdAt; });

    check();
    self->currentFolder = shown;
    self->mainFolder = mainFolder;
    self->breadcrumbs = std::move(crumbs);
    self->items = std::move(items);
    self->folders = std::move(folders);
    self->isLoading = false;
  } catch (const Superseded&) {
    // A newer update owns the state now.
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  // A failed update ends the loading state; the caller shows why.
  if (*alive && gen == self->generation_) self->isLoading = false;
  if (failure) std::rethrow_exception(failure);
}

std::vector<std::string> FilebrowserStore::orderOf(const std::string& type) const {
  std::vector<std::string> ids;
  if (type == "folders") {
    for (const auto& f : folders) ids.push_back(f.id);
  } else {
    for (const auto& c : items) ids.push_back(c.folderId);
  }
  return ids;
}

void FilebrowserStore::select(const std::string& type, const std::string& id, SelectMode mode) {
  if (!selectedElements || selectedElements->type != type) {
    selectedElements = Selection{type, id, {id}};
    return;
  }
  Selection& sel = *selectedElements;
  if (mode == SelectMode::Shift) {
    auto order = orderOf(type);
    auto a = std::find(order.begin(), order.end(), sel.anchorForShiftSelection);
    auto b = std::find(order.begin(), order.end(), id);
    if (a == order.end() || b == order.end()) {
      sel = Selection{type, id, {id}};
      return;
    }
    if (a > b) std::swap(a, b);
    sel.ids.assign(a, b + 1);
  } else if (mode == SelectMode::Ctrl) {
    auto it = std::find(sel.ids.begin(), sel.ids.end(), id);
    if (it != sel.ids.end()) {
      sel.ids.erase(it);
    } else {
      sel.ids.push_back(id);
    }
  } else {
    sel = Selection{type, id, {id}};
  }
}

bool FilebrowserStore::isSelected(const std::string& type, const std::string& id) const {
  return selectedElements && selectedElements->type == type &&
         std::find(selectedElements->ids.begin(), selectedElements->ids.end(), id) != selectedElements->ids.end();
}

const DragState& FilebrowserStore::startDrag(const std::string& type, const std::string& id) {
  if (isSelected(type, id)) {
    dragInProgress = DragState{type, selectedElements->ids};
  } else {
    dragInProgress = DragState{type, {id}};
  }
  return *dragInProgress;
}

bool FilebrowserStore::isDragged(const std::string& id) const {
  return dragInProgress && std::find(dragInProgress->ids.begin(), dragInProgress->ids.end(), id) !=
                               dragInProgress->ids.end();
}

bool FilebrowserStore::canDropOnFolder(const std::string& folderId) const {
  return dragInProgress && !isDragged(folderId);
}

bool FilebrowserStore::canDropOnBreadcrumb(std::size_t index) const {
  return dragInProgress && index + 1 < breadcrumbs.size() && !isDragged(breadcrumbs[index].id);
}

Task<bool> FilebrowserStore::drop(std::vector<std::string> ids, std::string targetFolder, DashboardContext ctx) {
  isLoading = true;
  return dropImpl(this, std::make_shared<std::vector<std::string>>(std::move(ids)),
                  std::make_shared<std::string>(std::move(targetFolder)),
                  std::make_shared<DashboardContext>(std::move(ctx)));
}

Task<bool> FilebrowserStore::dropImpl(FilebrowserStore* self, std::shared_ptr<std::vector<std::string>> ids,
                                      std::shared_ptr<std::string> target, std::shared_ptr<DashboardContext> ctx) {
  // A folder never moves into itself.
  std::erase(*ids, *target);
  bool allMoved = true;
  if (!ids->empty()) {
    Json record = {{"folders", *ids}, {"dest", *target}};
    Json moved = co_await self->api_.moveFolders(record);
    // The service answers how many it moved; it skips what the caller may
    // not move.
    allMoved = moved.is_number() && moved.get<double>() >= static_cast<double>(ids->size());
  }
  auto alive = self->alive_;
  if (!*alive) co_return allMoved;
  DashboardContext again = *ctx;
  co_await self->update(again);
  co_return allMoved;
}

}  // namespace q::dashboard
