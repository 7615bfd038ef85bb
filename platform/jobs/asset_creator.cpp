/*
 * Builds assets on the platform in two ways. The first starts from local upload entries:
 * detectAssets vets them, then createAssetFromFiles uploads them into a kind folder and an asset
 * folder and makes a main item. The second starts from an existing item: scan walks it and its
 * links, createAsset moves or clones them and renames the main item, createPackage runs a
 * packaging job, and replaceReferences, deleteOriginalItems and sendFolderRefreshEvent finish up.
 * That path keeps its state in members between calls, so scan must precede createAsset, which must
 * precede createPackage, and each step adds the folders it touches to the affected set.
 */
#include "platform/jobs/asset_creator.hpp"

#include <map>

#include "core/errors.hpp"
#include "core/log.hpp"
#include "platform/api_client.hpp"
#include "platform/client_events.hpp"
#include "platform/jobs/job_manager.hpp"
#include "platform/jobs/jobs_detail.hpp"
#include "platform/model/item_repo.hpp"

namespace q {

using namespace jobs_detail;

namespace {

// The link field of a collection's entries: the entries' item type.
std::string collectionLinkField(const std::string& itemType) { return itemType; }

// Uploads one entry, recording its progress in the shared list.
Task<std::string> uploadEntry(ApiClient* api, UploadEntries entries, std::size_t i, std::string folder,
                              UploadOptions options) {
  // Marks the entry as processing before the upload starts; the list is shared, so the caller sees
  // processing and progress change while it runs.
  UploadEntry& e = (*entries)[i];
  e.processing = true;
  // The progress callback holds only a weak pointer and checks the index, so it neither keeps the
  // list alive nor writes past its end if the list is dropped or shrinks during the upload.
  std::weak_ptr<std::vector<UploadEntry>> weak = entries;
  UploadProgressFn progress = [weak, i](int percent, std::uint64_t, std::uint64_t) {
    if (auto list = weak.lock(); list && i < list->size()) (*list)[i].progress = percent;
  };
  // Blob and name are copied out of the entry before the await, so the upload does not depend on
  // the entry staying where it is.
  std::shared_ptr<const std::string> blob = e.blob;
  std::string name = e.name;
  std::string id = co_await uploadAndCreate(*api, std::move(folder), std::move(blob), std::move(name),
                                            std::move(options), std::move(progress));
  // The entry is looked up again by index after the await instead of reusing the earlier reference
  // e.
  UploadEntry& done = (*entries)[i];
  done.progress = 100;
  done.processing = false;
  // Marking it "Skip" takes it out of the "Use" set that detectAssets and createAssetFromFiles
  // select from.
  done.action = "Skip";
  api->eventBus().emitSync(QuotaUpdate{});
  co_return id;
}

// A folder's path ("/a/b/"), asked once per folder.
Task<std::string> folderPathOf(ApiClient* api, std::map<std::string, std::string>* known, std::string folder) {
  // The map caches answers per folder id, so scan asks the platform only once for each distinct
  // folder.
  if (auto it = known->find(folder); it != known->end()) co_return it->second;
  Json p = co_await api->getFolderPath(folder);
  std::string path = jsonString(p, "path");
  // A trailing slash makes the prefix test in scan compare whole segments: "/a/b" becomes "/a/b/",
  // and an empty answer becomes "/".
  if (path.empty() || path.back() != '/') path += "/";
  (*known)[folder] = path;
  co_return path;
}

}  // namespace

AssetCreator::AssetCreator(ApiClient& api, JobManager& jobs, model::ItemRepo* repo)
    : api_(api), jobs_(jobs), repo_(repo) {}

AssetDetection AssetCreator::detectAssets(const std::vector<UploadEntry>& entries) {
  AssetDetection d;
  std::vector<const UploadEntry*> used;
  for (const auto& e : entries)
    if (e.action == "Use") used.push_back(&e);
  // The mixed-type check runs before the empty check, then collection support; three used entries
  // of one type with collection type C give valid, asset type C and item count 3.
  for (const auto* e : used) {
    if (e->itemType != used.front()->itemType) {
      d.reason = "Mixed item types found. To create an asset, upload a single type of file for example only meshes.";
      return d;
    }
  }
  if (used.empty()) {
    d.reason = "There are no files we can use to create an asset.";
    return d;
  }
  const UploadEntry& first = *used.front();
  // A collection is needed only for more than one entry, so a single used entry is valid even
  // without a collection type and takes its own item type.
  if (used.size() > 1 && first.collectionType.empty()) {
    d.reason = "Cannot create collections of this type.";
    return d;
  }
  d.valid = true;
  d.assetType = used.size() > 1 ? first.collectionType : first.itemType;
  d.itemCount = used.size();
  d.folderName = first.folderName;
  return d;
}

Json AssetCreator::createNewItem() {
  return {{"name", "New asset"},
          {"type", ""},
          {"description", ""},
          {"shortDescription", ""},
          {"tags", Json::array()},
          {"flags", Json::array({"original"})},
          {"categories", Json::array()},
          {"license", "CC0"},
          {"allowConversation", true},
          {"version", {{"major", 1}, {"minor", 0}, {"revision", 0}}}};
}

Task<Json> AssetCreator::createAssetFromFiles(UploadEntries entries, std::string baseFolder,
                                              std::shared_ptr<Json> newItem, bool overwrite, bool answerIds) {
  // Everything is validated before any folder is made: detection must be valid, its asset type
  // must equal newItem's type, and the name must be non-empty because it names the asset folder.
  if (!entries || !newItem) throw InvalidArgumentException("No files or no asset record given");
  AssetDetection detection = detectAssets(*entries);
  if (!detection.valid)
    throw RuntimeException(detection.reason.empty() ? std::string("No valid asset detected.") : detection.reason);
  if (jsonString(*newItem, "type") != detection.assetType) throw RuntimeException("Asset type not valid for these items.");
  const std::string assetName = jsonString(*newItem, "name");
  if (assetName.empty()) throw InvalidArgumentException("The asset has no name");

  // The kind folder is ensured under baseFolder first, then the asset folder named after newItem
  // inside it.
  std::string typeFolder = co_await ensureFolder(api_, baseFolder, detection.folderName);
  std::string assetFolder = co_await ensureFolder(api_, typeFolder, assetName);
  Json items = co_await api_.getItemsInFolderList(assetFolder, true);
  Json folders = co_await subfolders(api_, assetFolder);
  // A folder holding items or subfolders counts as occupied; with overwrite it is deleted as a
  // whole and made again, so assetFolder then holds a new id.
  if ((items.is_array() && !items.empty()) || !folders.empty()) {
    if (!overwrite) throw RuntimeException("Cannot create asset, target folder is not empty!");
    Json doomed = assetFolder;
    co_await api_.deleteFolder(std::move(doomed));
    assetFolder = co_await ensureFolder(api_, typeFolder, assetName);
  }

  // Used indices are gathered again in list order; detection already proved there is at least one.
  std::vector<std::size_t> used;
  for (std::size_t i = 0; i < entries->size(); ++i)
    if ((*entries)[i].action == "Use") used.push_back(i);

  std::string mainId;
  // A single entry becomes the main item itself, uploaded under the name "Main" and flagged
  // "original".
  if (used.size() == 1) {
    UploadOptions options;
    options.nameOverride = "Main";
    options.flags = {"original"};
    mainId = co_await uploadEntry(&api_, entries, used.front(), assetFolder, std::move(options));
  } else {
    // Several entries are uploaded one after another into a "resources" subfolder, and a separate
    // main item of the collection type links to each of them.
    std::string resourcesName = "resources";
    std::string resources = co_await ensureFolder(api_, assetFolder, resourcesName);
    const UploadEntry& first = (*entries)[used.front()];
    const std::string list = first.collectionEntryName;
    const std::string field = collectionLinkField(first.itemType);
    Json attributes = Json::object();
    Json links = Json::array();
    for (std::size_t j = 0; j < used.size(); ++j) {
      UploadOptions plain;
      std::string id = co_await uploadEntry(&api_, entries, used[j], resources, std::move(plain));
      // Entry j gets keys under list[j]->; with list name L and item type T, the third entry gives
      // attribute "L[2]->Name" and link usage "L[2]->T".
      const std::string prefix = list + "[" + std::to_string(j) + "]->";
      attributes[prefix + "Name"] = "";
      links.push_back({{"to", id}, {"usage", prefix + field}});
    }
    Json record = {{"name", "Main"},        {"type", detection.assetType}, {"folder", assetFolder},
                   {"flags", Json::array({"original"})}, {"fixNameCollisions", true},
                   {"attributes", attributes}, {"links", links}};
    // The main item asks for name collisions to be fixed; its id may come back as a bare string or
    // as the record's _id.
    Json created = co_await api_.createItem(std::move(record));
    mainId = idOf(created);
    if (mainId.empty()) throw RuntimeException("The platform answered no id for the asset's main item");
  }
  (*newItem)["_id"] = mainId;
  (*newItem)["folder"] = assetFolder;
  // Without answerIds the answer is only the id as a JSON string; either way newItem now carries
  // _id and folder.
  if (!answerIds) co_return Json(mainId);
  co_return Json{{"assetItemId", mainId}, {"assetTypeFolderId", typeFolder}, {"assetFolderId", assetFolder}};
}

Task<Json> AssetCreator::executeActions(std::vector<UploadEntry> entries) {
  // Requires setConverter first. Kinds are keyed by entry name, so entries sharing a name leave
  // only the last one's kind.
  if (!converter_) throw RuntimeException("No converter is configured. Cannot execute actions on items.");
  Json kinds = Json::object();
  for (const auto& e : entries) {
    // The kind comes from the file extension alone, not from the entry's own type fields.
    const FileKind& k = fileKindOf(extensionOf(e.name));
    kinds[e.name] = {{"type", k.type}, {"itemType", k.itemType}, {"folderName", k.folderName}};
  }
  co_return co_await converter_(std::move(entries), std::move(kinds));
}

Task<Json> AssetCreator::scan(std::string itemId) {
  AggregateFlags flags;
  flags.noFields = true;
  Json answer = co_await api_.getItemAggregatedRecursive(itemId, flags);
  // A single record is wrapped in an array so the loop below handles both answer shapes.
  if (answer.is_object()) answer = Json::array({answer});
  if (!answer.is_array()) throw RuntimeException("Cannot load the item " + itemId);
  // Records are indexed by _id; the walk below follows only links whose target is in this answer
  // and skips the rest.
  std::map<std::string, const Json*> byId;
  for (const auto& item : answer)
    if (item.is_object()) byId[jsonString(item, "_id")] = &item;
  auto main = byId.find(itemId);
  if (main == byId.end()) throw RuntimeException("Cannot load the item " + itemId);

  std::map<std::string, std::string> folderPaths;
  // Scan state is set before the walk, and items_, originalIds_ and affected_ are rebuilt from
  // empty on each call.
  scannedId_ = itemId;
  mainRecord_ = *main->second;
  mainFolder_ = folderOf(mainRecord_);
  const std::string mainPath = co_await folderPathOf(&api_, &folderPaths, mainFolder_);

  items_.clear();
  originalIds_.clear();
  affected_.clear();
  std::set<std::string> seen;
  // Depth-first walk using the vector as a stack, starting from the scanned item so it is always
  // first; the seen set drops repeated ids, so cycles and shared links count once.
  std::vector<std::string> queue{itemId};
  std::uint64_t total = 0;
  bool hasExternal = false;
  while (!queue.empty()) {
    std::string id = queue.back();
    queue.pop_back();
    if (!seen.insert(id).second) continue;
    auto it = byId.find(id);
    if (it == byId.end()) continue;
    const Json& item = *it->second;
    ScannedItem s;
    s.id = id;
    s.name = jsonString(item, "name");
    s.type = jsonString(item, "type");
    // Size prefers totalSize, then filesize, else 0.
    s.size = item.value("totalSize", item.value("filesize", std::uint64_t{0}));
    std::string folder = folderOf(item);
    affected_.insert(folder);
    std::string path = co_await folderPathOf(&api_, &folderPaths, folder);
    // Items under the main folder get a path relative to it: with main "/a/" and folder "/a/tex/",
    // item N becomes "tex/N"; an item in "/b/" keeps "/b/N" and is marked external.
    if (path.rfind(mainPath, 0) == 0) {
      s.path = path.substr(mainPath.size()) + s.name;
    } else {
      s.path = path + s.name;
      s.external = true;
      hasExternal = true;
    }
    s.item = item;
    total += s.size;
    originalIds_.push_back(id);
    items_.push_back(std::move(s));
    // Link targets are pushed for later visits; a target missing from byId is skipped at the
    // lookup.
    if (item.contains("links") && item["links"].is_array())
      for (const auto& l : item["links"]) queue.push_back(jsonString(l, "to"));
  }
  Json list = Json::array();
  for (const auto& s : items_)
    list.push_back({{"_id", s.id}, {"name", s.name}, {"type", s.type}, {"size", s.size}, {"path", s.path},
                    {"external", s.external}});
  // The item list keeps the order of items_, which is the order of the walk.
  co_return Json{{"hasExternalResources", hasExternal}, {"totalSize", total}, {"items", list}};
}

Task<void> AssetCreator::saveMainItemChanges() {
  // Does nothing until createAsset has set the main id; sends only the name and, when present, the
  // flags from mainRecord_.
  if (mainId_.empty()) co_return;
  Json record = {{"_id", mainId_}, {"name", jsonString(mainRecord_, "name")}};
  if (mainRecord_.contains("flags")) record["flags"] = mainRecord_["flags"];
  co_await api_.updateItem(std::move(record));
}

Task<std::string> AssetCreator::createAssetFolder(std::string baseFolder, std::string path) {
  // Empty segments are skipped, so a path of only slashes makes no folders and is rejected; only
  // items in the last folder block it, not subfolders.
  std::vector<std::string> made = co_await createFolderPath(api_, baseFolder, path);
  if (made.empty()) throw InvalidArgumentException("The asset folder path is empty");
  Json items = co_await api_.getItemsInFolderList(made.back(), true);
  if (items.is_array() && !items.empty()) throw RuntimeException("Asset folder already exists and is not empty!");
  co_return made.back();
}

std::string AssetCreator::createStandardAssetFolderPath(const Json& item) {
  // With standard folder F for the type and name N the result is "assets/F/N"; with no standard
  // folder it is "assets/N".
  std::string folder = standardAssetFolder(jsonString(item, "type"));
  std::string path = "assets/";
  if (!folder.empty()) path += folder + "/";
  return path + jsonString(item, "name");
}

Task<std::string> AssetCreator::createAsset(std::string folder, bool moveInsteadOfCopy,
                                            std::function<void(double)> progress) {
  // scan must have run, since the items moved or cloned are the ones it recorded.
  if (scannedId_.empty()) throw InvalidStateException("Scan an item before making an asset of it");
  std::string mainId;
  // Moving keeps the scanned item's id as the main id; a numeric answer is taken as the count
  // moved, and a shortfall is only logged.
  if (moveInsteadOfCopy) {
    Json ids = Json::array();
    for (const auto& id : originalIds_) ids.push_back(id);
    Json request = {{"items", ids}, {"dest", folder}};
    Json moved = co_await api_.moveItems(std::move(request));
    if (moved.is_number() && moved.get<std::int64_t>() < static_cast<std::int64_t>(ids.size()))
      log::warn("Not all items could be moved. Most likely due to permissions.");
    mainId = scannedId_;
  } else {
    // Copying runs a deep-clone job on the scanned item into folder; each job record's progress
    // field, default 0, is passed to the caller's callback.
    Json elements = Json::array({{{"_id", scannedId_}, {"isFolder", false}}});
    Json parameters = jobParameters({{"Deep Clone", true}, {"Destination Folder", folder}, {"Exclude Types", ""}});
    JobProgressFn onProgress;
    if (progress) onProgress = [progress](const Json& job) { progress(job.value("progress", 0.0)); };
    std::string type = "JS:CloneItem";
    Json job = co_await jobs_.execute(std::move(type), std::move(elements), std::move(parameters), onProgress);
    throwIfFailed(job, "Copying of items failed");
    // The clone's id is the third ;-separated field of the job log's last non-empty line, so a
    // line "x;y;ID" yields ID.
    auto fields = lastLogFields(jsonString(job, "log"));
    if (fields.size() < 3 || fields[2].empty()) throw RuntimeException("Copying of items failed: no clone in the log");
    mainId = fields[2];
  }
  mainId_ = mainId;
  affected_.insert(folder);
  // The record is read again; if that answer is not an object, the scanned record is used instead.
  Json record = co_await api_.getItem(mainId);
  if (!record.is_object()) record = mainRecord_;
  // Adds "original" to the existing flags unless it is already there.
  Json flags = record.contains("flags") && record["flags"].is_array() ? record["flags"] : Json::array();
  bool flagged = false;
  for (const auto& f : flags) flagged = flagged || f == "original";
  if (!flagged) flags.push_back("original");
  std::string name = jsonString(record, "name");
  Json update = {{"_id", mainId}, {"flags", flags}};
  // Renaming to "Main" keeps the previous name in attributes.originalName; an item already named
  // Main keeps its attributes unchanged.
  if (name != "Main") {
    Json attributes = record.contains("attributes") && record["attributes"].is_object() ? record["attributes"]
                                                                                          : Json::object();
    attributes["originalName"] = name;
    update["name"] = "Main";
    update["attributes"] = attributes;
  }
  co_await api_.updateItem(update);
  // The local record and folder are updated to match, so saveMainItemChanges and createPackage
  // work on the new asset.
  mainRecord_ = record;
  mainRecord_["name"] = "Main";
  mainRecord_["flags"] = flags;
  mainFolder_ = folder;
  api_.eventBus().emitSync(QuotaUpdate{});
  // Progress ends at 100 on both paths, including the move path, which reports nothing before.
  if (progress) progress(100);
  co_return mainId;
}

Task<std::string> AssetCreator::createPackage(std::string path, bool makePublic, bool copyExternal) {
  // createAsset must have run. Without a path, mainRecord_'s version decides it: version 1.2.3
  // gives "published/1.2.3", no version gives "published/1.0.0".
  if (mainId_.empty()) throw InvalidStateException("Make the asset before packaging it");
  if (path.empty()) path = publishedPath(mainRecord_, "1.0.0");
  std::vector<std::string> made = co_await createFolderPath(api_, mainFolder_, path);
  if (made.empty()) throw InvalidArgumentException("The package path is empty");
  // Every child folder of the asset folder is included except the first folder of the package
  // path, so the package leaves out its own destination tree; ids are joined with commas.
  Json children = co_await subfolders(api_, mainFolder_);
  std::string include;
  for (const auto& c : children) {
    std::string id = jsonString(c, "_id");
    if (id.empty() || id == made.front()) continue;
    include += (include.empty() ? "" : ",") + id;
  }
  Json folder = co_await api_.getFolder(mainFolder_);
  // The package item is named after the asset folder, or "Asset" when the folder has no name.
  std::string name = jsonString(folder, "name", "Asset");
  Json elements = Json::array({{{"_id", mainId_}, {"isFolder", false}}});
  Json parameters = jobParameters({{"Folders To Include", include},
                                   {"Destination Folder", made.back()},
                                   {"Item Name", name},
                                   {"Make Public", makePublic},
                                   {"Copy External", copyExternal}});
  std::string type = "JS:CreatePackage";
  JobProgressFn none;
  Json job = co_await jobs_.execute(std::move(type), std::move(elements), std::move(parameters), std::move(none));
  throwIfFailed(job, "Packaging failed");
  // As with cloning, the package id is the third field of the log's last non-empty line.
  auto fields = lastLogFields(jsonString(job, "log"));
  if (fields.size() < 3 || fields[2].empty()) throw RuntimeException("Packaging failed: no package in the log");
  packageId_ = fields[2];
  affected_.insert(made.back());
  api_.eventBus().emitSync(QuotaUpdate{});
  co_return packageId_;
}

Task<void> AssetCreator::replaceReferences() {
  // Does nothing unless a repository was given and both scan and createPackage have run; links to
  // the scanned item are then redirected to the package.
  if (!repo_ || scannedId_.empty() || packageId_.empty()) co_return;
  co_await repo_->replaceLink(scannedId_, packageId_);
}

Task<void> AssetCreator::deleteOriginalItems() {
  // Deletes every item the last scan recorded, in one request.
  if (originalIds_.empty()) co_return;
  Json ids = Json::array();
  for (const auto& id : originalIds_) ids.push_back(id);
  co_await api_.deleteItem(ids);
}

// The affected folder ids go out sorted and without duplicates, since they come from a set.
void AssetCreator::sendFolderRefreshEvent() { api_.eventBus().emitSync(FolderChanged{getAffectedFolderIds()}); }

}  // namespace q
