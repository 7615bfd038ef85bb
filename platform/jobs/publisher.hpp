// Publisher: packages a game ("JS:CreatePackage"), lists its earlier
// versions, checks that a game holds everything it links to, copies
// external items into it and unpacks packages into it. ExecutableExporter:
// builds an executable of a package ("EXPORT:ExportGame"). Failures are
// RuntimeExceptions with the texts callers show ("Packaging failed: ...").
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/task.hpp"
#include "platform/jobs/asset_creator.hpp"

namespace q {
class ApiClient;
class JobManager;
namespace model {
class ItemRepo;
}

using JobPercentFn = std::function<void(double percent)>;

struct CopiedItem {
  std::string oldId, newId;
};

class Publisher {
 public:
  Publisher(ApiClient& api, JobManager& jobs, model::ItemRepo* repo);

  // The packages in the subfolders of "{folder}/{subfolderName}": {itemId,
  // folderId, version, name, filesize, visibility} each.
  Task<Json> getPreviousVersions(std::string folder, std::string subfolderName = "published");
  // True when nothing the item reaches lies outside the game folder (the
  // active item's when itemId is empty).
  Task<bool> verify(std::string itemId = {});
  const std::vector<ScannedItem>& getItems() const { return items_; }

  Task<std::string> unpackToProject(std::string packageId, std::string folder, std::string subfolderName,
                                    JobPercentFn progress = {});
  Task<std::string> copyItemToProject(std::string itemId, std::string folder, std::string subfolderName = "packages",
                                      JobPercentFn progress = {});
  Task<std::vector<CopiedItem>> copyItemsToProject(std::vector<std::string> elements, std::string folder,
                                                   std::string subfolderName = "packages", JobPercentFn progress = {});
  // The external items of the last verify().
  Task<std::vector<CopiedItem>> copyToProject(std::string folder, std::string subfolderName = "packages",
                                              JobPercentFn progress = {});
  // Answers the package id.
  Task<std::string> publish(Json item, std::string name, std::string folder, std::string path = {},
                            bool makePublic = true, bool copyExternal = true, bool alwaysNew = false,
                            bool makeCloneable = false, JobPercentFn progress = {});
  Task<void> unpublish(std::string itemId);

 private:
  ApiClient& api_;
  JobManager& jobs_;
  model::ItemRepo* repo_;
  std::vector<ScannedItem> items_;
};

class ExecutableExporter {
 public:
  ExecutableExporter(ApiClient& api, JobManager& jobs) : api_(api), jobs_(jobs) {}
  // Answers the final job record.
  Task<Json> executeExport(std::string packageItemId, std::string os, std::string destinationFolder,
                           std::string engineVersion, JobPercentFn progress = {});

 private:
  ApiClient& api_;
  JobManager& jobs_;
};

}  // namespace q
