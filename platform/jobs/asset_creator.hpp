// AssetCreator: makes an asset (a folder holding an item "Main" flagged
// "original") from uploaded files, or from an existing item and what it
// links to. A new one per use (ClientSession::getAssetCreator); it keeps the
// scanned items between the steps of one use.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/task.hpp"
#include "platform/jobs/uploads.hpp"

namespace q {
class ApiClient;
class JobManager;
namespace model {
class ItemRepo;
}

struct AssetDetection {
  bool valid = false;
  std::string reason;
  std::string assetType;
  std::size_t itemCount = 0;
  std::string folderName;
};

// One item met by scan().
struct ScannedItem {
  std::string id, name, type, path;
  std::uint64_t size = 0;
  bool external = false;
  Json item;
};

using UploadEntries = std::shared_ptr<std::vector<UploadEntry>>;

class AssetCreator {
 public:
  // The repository may be null (no links are redirected then).
  AssetCreator(ApiClient& api, JobManager& jobs, model::ItemRepo* repo);

  static std::vector<std::string> getSupportedExtensions() { return supportedExtensions(); }
  static std::vector<UploadEntry> processUploads(const std::vector<LocalFile>& files) {
    return q::processUploads(files);
  }
  // Over the entries whose action is "Use".
  static AssetDetection detectAssets(const std::vector<UploadEntry>& entries);
  static Json createNewItem();

  // Uploads the used entries into "{base}/{kind folder}/{newItem.name}" and
  // makes the main item; each entry's progress is kept up to date in the
  // shared list and the entry is marked "Skip" once uploaded. Answers the
  // main item id, or with answerIds the record {assetItemId,
  // assetTypeFolderId, assetFolderId}. newItem gets `_id` and `folder`.
  Task<Json> createAssetFromFiles(UploadEntries entries, std::string baseFolder, std::shared_ptr<Json> newItem,
                                  bool overwrite, bool answerIds);

  // What executeActions hands the entries to (the importer).
  using Converter = std::function<Task<Json>(std::vector<UploadEntry> entries, Json kinds)>;
  void setConverter(Converter fn) { converter_ = std::move(fn); }
  Task<Json> executeActions(std::vector<UploadEntry> entries);

  // ---- an asset from an existing item
  void setItems(std::vector<ScannedItem> items) { items_ = std::move(items); }
  const std::vector<ScannedItem>& getItems() const { return items_; }
  // Loads the item and everything it reaches; answers {hasExternalResources, totalSize, items}.
  Task<Json> scan(std::string itemId);
  // Writes the main item's changed fields (name, flags) back.
  Task<void> saveMainItemChanges();
  // Creates the path's folders under base; the last must hold no items.
  Task<std::string> createAssetFolder(std::string baseFolder, std::string path);
  // "assets/{standard folder of the type}/{name}".
  static std::string createStandardAssetFolderPath(const Json& item);
  Task<std::string> createAsset(std::string folder, bool moveInsteadOfCopy, std::function<void(double)> progress = {});
  // Packages the new asset; answers the package id.
  Task<std::string> createPackage(std::string path = {}, bool makePublic = false, bool copyExternal = false);
  Task<void> replaceReferences();
  Task<void> deleteOriginalItems();
  void sendFolderRefreshEvent();
  std::vector<std::string> getAffectedFolderIds() const { return {affected_.begin(), affected_.end()}; }

  const std::string& mainItemId() const { return mainId_; }
  const std::string& packageId() const { return packageId_; }

 private:
  ApiClient& api_;
  JobManager& jobs_;
  model::ItemRepo* repo_;
  Converter converter_;
  std::vector<ScannedItem> items_;
  std::vector<std::string> originalIds_;
  std::set<std::string> affected_;
  std::string scannedId_, mainId_, mainFolder_, packageId_;
  Json mainRecord_;
};

}  // namespace q
