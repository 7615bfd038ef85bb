/*
 * Runs the server jobs behind publishing, copying, unpacking and exporting. Each job method
 * follows one sequence: find or create the destination folders, build the element list and
 * parameters, and run them through JobManager::execute, with percentOf turning job records into
 * percentages. It then emits QuotaUpdate, throws if the job failed, reads the ids the job wrote to
 * its log, and emits FolderChanged for the folders it touched. verify stores an AssetCreator scan
 * in items_, which copyToProject reads, so copyToProject finds nothing until verify has run. When
 * repo_ is set, ids that were copied or unpacked replace the old ones in the repository's links.
 */
#include "platform/jobs/publisher.hpp"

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

// An empty callback gives an empty JobProgressFn, so the job runs without progress reports. A job
// record without a numeric "progress" reports 0.
JobProgressFn percentOf(JobPercentFn progress) {
  if (!progress) return {};
  return [progress](const Json& job) {
    auto p = job.find("progress");
    progress(p != job.end() && p->is_number() ? p->get<double>() : 0.0);
  };
}

// Splits on '\n', removes one trailing '\r' and drops empty lines. Example: "a\r\n\nb\n" gives
// {"a", "b"}. A trailing newline leaves pos at log.size(), which yields one empty piece and then
// stops.
std::vector<std::string> logLines(const std::string& log) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos <= log.size()) {
    std::size_t nl = log.find('\n', pos);
    std::string line = log.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return lines;
}

// Empty fields are kept and there is always at least one field. Example: "a;;b" gives {"a", "",
// "b"}, and "" gives {""}.
std::vector<std::string> splitFields(const std::string& line) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (true) {
    std::size_t semi = line.find(';', pos);
    out.push_back(line.substr(pos, semi == std::string::npos ? std::string::npos : semi - pos));
    if (semi == std::string::npos) break;
    pos = semi + 1;
  }
  return out;
}

}  // namespace

// repo may be null; each use of repo_ below checks it first.
Publisher::Publisher(ApiClient& api, JobManager& jobs, model::ItemRepo* repo) : api_(api), jobs_(jobs), repo_(repo) {}

Task<Json> Publisher::getPreviousVersions(std::string folder, std::string subfolderName) {
  // ensureFolder creates the subfolder when it is missing, so listing versions can create an empty
  // "published" folder.
  std::string sub = co_await ensureFolder(api_, folder, subfolderName);
  FolderListingOptions options;
  options.folderAsItemType = "Package";
  Json listing = co_await api_.getFoldersInFolderList(sub, options);
  Json children = listing.is_object() && listing.contains("children") ? listing["children"] : Json::array();
  Json out = Json::array();
  if (!children.is_array()) co_return out;
  for (const auto& child : children) {
    auto item = child.find("item");
    // Only children that carry an item record count. The version is the child folder's name, while
    // itemId and name come from the package item.
    if (item == child.end() || !item->is_object()) continue;
    out.push_back({{"itemId", jsonString(*item, "_id")},
                   {"folderId", jsonString(child, "_id")},
                   {"version", jsonString(child, "name")},
                   {"name", jsonString(*item, "name")},
                   {"filesize", item->value("filesize", std::uint64_t{0})},
                   {"visibility", item->value("visibility", 0)}});
  }
  co_return out;
}

Task<bool> Publisher::verify(std::string itemId) {
  if (itemId.empty() && repo_ && repo_->activeItem()) itemId = repo_->activeItem()->id;
  if (itemId.empty()) throw InvalidArgumentException("No item to verify");
  // A new scanner is made on each call. items_ is replaced only when the scan returns, so a scan
  // that throws leaves the previous results.
  AssetCreator scanner(api_, jobs_, repo_);
  Json summary = co_await scanner.scan(itemId);
  items_ = scanner.getItems();
  // An item whose summary has no "hasExternalResources" counts as verified.
  co_return !summary.value("hasExternalResources", false);
}

Task<std::vector<CopiedItem>> Publisher::copyItemsToProject(std::vector<std::string> elements, std::string folder,
                                                            std::string subfolderName, JobPercentFn progress) {
  std::string dest = co_await ensureFolder(api_, folder, subfolderName);
  Json list = Json::array();
  for (const auto& id : elements) list.push_back({{"_id", id}, {"isFolder", false}});
  Json parameters = jobParameters(
      {{"Deep Clone", false}, {"Destination Folder", dest}, {"Exclude Types", ""}, {"Make Private", true}});
  std::string type = "JS:CloneItem";
  JobProgressFn onProgress = percentOf(progress);
  Json job = co_await jobs_.execute(std::move(type), std::move(list), std::move(parameters), std::move(onProgress));
  api_.eventBus().emitSync(QuotaUpdate{});
  // QuotaUpdate is emitted before the failure check, so it fires for failed jobs too.
  throwIfFailed(job, "Copying of items failed");
  std::vector<std::string> lines = logLines(jsonString(job, "log"));
  if (lines.empty()) throw RuntimeException("Copy job returned no results.");
  std::vector<CopiedItem> copied;
  // Only lines of exactly three ';' fields count, read as (?, old id, new id). Lines are walked
  // from last to first, so `copied` is in reverse log order. A log whose lines all have other
  // shapes gives an empty result without throwing.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    auto fields = splitFields(*it);
    if (fields.size() != 3) continue;
    // Each link replacement is awaited before the next line is read, and FolderChanged is emitted
    // only after all of them.
    if (repo_) co_await repo_->replaceLink(fields[1], fields[2]);
    copied.push_back({fields[1], fields[2]});
  }
  api_.eventBus().emitSync(FolderChanged{{dest}});
  co_return copied;
}

Task<std::string> Publisher::copyItemToProject(std::string itemId, std::string folder, std::string subfolderName,
                                               JobPercentFn progress) {
  std::vector<std::string> one{itemId};
  std::vector<CopiedItem> copied =
      co_await copyItemsToProject(std::move(one), std::move(folder), std::move(subfolderName), std::move(progress));
  // The job's result is matched by old id. A log that lists other items only ends in the same "no
  // results" error.
  for (const auto& c : copied)
    if (c.oldId == itemId) co_return c.newId;
  throw RuntimeException("Copy job returned no results.");
}

Task<std::vector<CopiedItem>> Publisher::copyToProject(std::string folder, std::string subfolderName,
                                                       JobPercentFn progress) {
  std::vector<std::string> external;
  for (const auto& s : items_)
    if (s.external) external.push_back(s.id);
  // With no external items from the last verify(), no folder is created and no job runs.
  if (external.empty()) co_return std::vector<CopiedItem>{};
  co_return co_await copyItemsToProject(std::move(external), std::move(folder), std::move(subfolderName),
                                        std::move(progress));
}

Task<std::string> Publisher::unpackToProject(std::string packageId, std::string folder, std::string subfolderName,
                                             JobPercentFn progress) {
  std::string target = folder;
  // An empty subfolder name unpacks straight into `folder` without creating anything.
  if (!subfolderName.empty()) target = co_await ensureFolder(api_, folder, subfolderName);
  Json package = co_await api_.getItem(packageId);
  const std::string name = jsonString(package, "name");
  // The rename happens only when a subfolder was asked for and the package already lies in it.
  if (!subfolderName.empty() && folderOf(package) == target) {
    std::string renamed = name + " (Unpackaged)";
    co_await api_.renameItem(packageId, std::move(renamed));
  }
  Json folderRecord = {{"name", name}, {"parent", target}, {"fixNameCollisions", true}};
  Json made = co_await api_.createFolder(std::move(folderRecord));
  // idOf accepts either a bare id or a record with `_id` as the creation answer.
  std::string dest = idOf(made);
  Json elements = Json::array({{{"_id", packageId}, {"isFolder", false}}});
  Json parameters = jobParameters({{"Destination Folder", dest}, {"Make Destination Visible", false}});
  std::string type = "JS:Unpackage";
  JobProgressFn onProgress = percentOf(progress);
  Json job = co_await jobs_.execute(std::move(type), std::move(elements), std::move(parameters), std::move(onProgress));
  api_.eventBus().emitSync(QuotaUpdate{});
  throwIfFailed(job, "Unpacking failed");
  auto fields = splitFields(jsonString(job, "log"));
  while (!fields.empty() && !fields.back().empty() && fields.back().back() == '\n') fields.back().pop_back();
  if (fields.size() != 2 || fields[0] != "UNPACKAGED" || fields[1].empty())
    throw RuntimeException("Unpacking failed. Did not get unpackaged item id!");
  const std::string unpacked = fields[1];
  // The unpacked item takes the package's original name, read before any rename.
  co_await api_.renameItem(unpacked, name);
  if (repo_) co_await repo_->replaceLink(packageId, unpacked);
  api_.eventBus().emitSync(FolderChanged{{target, dest}});
  co_return unpacked;
}

Task<std::string> Publisher::publish(Json item, std::string name, std::string folder, std::string path,
                                     bool makePublic, bool copyExternal, bool alwaysNew, bool makeCloneable,
                                     JobPercentFn progress) {
  const std::string itemId = jsonString(item, "_id");
  if (itemId.empty()) throw InvalidArgumentException("No item to publish");
  // publishedPath takes the path from the item's version, or from "0.0.1" when the item has none.
  if (path.empty()) path = publishedPath(item, "0.0.1");
  // `made` holds the path's folders from the first segment to the deepest, reusing ones that
  // already exist.
  std::vector<std::string> made = co_await createFolderPath(api_, folder, path);
  if (made.empty()) throw InvalidArgumentException("The publishing path is empty");
  Json children = co_await subfolders(api_, folder);
  std::string include;
  // Every direct subfolder of `folder` except the path's first folder goes into the comma list.
  // Example: children A, P and S with made.front() == P gives "A,S".
  for (const auto& c : children) {
    std::string id = jsonString(c, "_id");
    if (id.empty() || id == made.front()) continue;
    include += (include.empty() ? "" : ",") + id;
  }
  Json elements = Json::array({{{"_id", itemId}, {"isFolder", false}}});
  Json parameters = jobParameters({{"Folders To Include", include},
                                   {"Destination Folder", made.back()},
                                   {"Item Name", name},
                                   {"Make Public", makePublic},
                                   {"Copy External", copyExternal},
                                   {"Always Create New Package", alwaysNew},
                                   {"Make Cloneable", makeCloneable}});
  std::string type = "JS:CreatePackage";
  JobProgressFn onProgress = percentOf(progress);
  Json job = co_await jobs_.execute(std::move(type), std::move(elements), std::move(parameters), std::move(onProgress));
  api_.eventBus().emitSync(QuotaUpdate{});
  throwIfFailed(job, "Packaging failed");
  auto fields = lastLogFields(jsonString(job, "log"));
  // The package id is the third field that lastLogFields answers; fewer fields or an empty third
  // field throws.
  if (fields.size() < 3 || fields[2].empty()) throw RuntimeException("Packaging failed: no package in the log");
  // The affected list holds the game folder and every folder on the path, including reused ones.
  std::vector<std::string> affected{folder};
  for (const auto& f : made) affected.push_back(f);
  api_.eventBus().emitSync(FolderChanged{affected});
  co_return fields[2];
}

Task<void> Publisher::unpublish(std::string itemId) {
  Json id = itemId;
  // Unpublishing makes the item private; no job runs and no event is emitted.
  co_await api_.makeItemPrivate(std::move(id), false, false);
}

Task<Json> ExecutableExporter::executeExport(std::string packageItemId, std::string os, std::string destinationFolder,
                                             std::string engineVersion, JobPercentFn progress) {
  Json elements = Json::array({{{"_id", packageItemId}, {"isFolder", false}}});
  Json parameters = jobParameters({{"Destination Folder", destinationFolder}, {"EngineVersion", engineVersion}});
  // The target OS travels in its own record, passed as execute's fifth argument, not among the job
  // parameters.
  Json required = {{"os", os}};
  std::string type = "EXPORT:ExportGame";
  JobProgressFn onProgress = percentOf(progress);
  Json job = co_await jobs_.execute(std::move(type), std::move(elements), std::move(parameters), std::move(onProgress),
                                    std::move(required));
  api_.eventBus().emitSync(QuotaUpdate{});
  throwIfFailed(job, "Export failed");
  api_.eventBus().emitSync(FolderChanged{{destinationFolder}});
  co_return job;
}

}  // namespace q
