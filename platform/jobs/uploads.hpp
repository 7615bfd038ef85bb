// Turning local files into items: the file kinds by extension, the upload
// entries an asset is made from (zip archives opened, hidden entries left
// out) and the upload of one file with its progress.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/task.hpp"
#include "platform/cancel.hpp"

namespace q {
class ApiClient;

// What an extension makes (extensions compared as written: "JPG" is not "jpg").
struct FileKind {
  std::string type;                 // display name, "Gltf Binary"
  std::string itemType;             // "Mesh"
  std::string collectionType;       // "Mesh Collection"; empty: no collections
  std::string collectionList;       // "MeshItems"
  std::string folderName;           // "meshes"
  std::string action;               // default action, "Use" or "Skip"
  std::vector<std::string> actions;
};
const FileKind& fileKindOf(const std::string& extension);
// The text after the last "."; empty when there is none.
std::string extensionOf(const std::string& fileName);
// ".GLB", ".HDR", ... sorted.
std::vector<std::string> supportedExtensions();
// The standard folder under "assets" of an item type.
std::string standardAssetFolder(const std::string& itemType);

// A local file chosen by the user.
struct LocalFile {
  std::string name;      // the file's name (no folders)
  std::string mimeType;  // "application/zip" for archives; may be empty
  std::shared_ptr<const std::string> bytes;
  static LocalFile read(const std::string& path);  // throws RuntimeException
};

struct UploadEntry {
  std::string name;
  std::shared_ptr<const std::string> blob;
  bool processing = false;
  double progress = 0;  // percent
  std::uint64_t size = 0;
  std::string type;
  std::string collectionType;
  std::string collectionEntryName;  // the collection's list, "MeshItems"
  std::string action;
  std::vector<std::string> actions;
  std::string folderName;
  std::string itemType;
  Json toJson() const;
};

// Zip archives ("application/zip", "application/x-zip-compressed", or a
// ".zip" name without a type) give one entry per file not starting with
// "."; an unreadable archive is logged and gives none.
std::vector<UploadEntry> processUploads(const std::vector<LocalFile>& files);

struct UploadOptions {
  std::optional<double> autoDestructIn;
  std::optional<int> visibility;
  std::vector<std::string> flags;
  std::optional<bool> overwrite;
  std::optional<std::string> nameOverride;  // header x-override-name
};
using UploadProgressFn = std::function<void(int percent, std::uint64_t loaded, std::uint64_t total)>;

// POST /api/item/uploadAndCreate/{folder}: answers the new item's id.
Task<std::string> uploadAndCreate(ApiClient& api, std::string folder, std::shared_ptr<const std::string> bytes,
                                  std::string fileName, UploadOptions options = {}, UploadProgressFn progress = {},
                                  CancelToken controller = {});
// POST /api/item/upload/{itemId}: replaces the item's file.
Task<Json> uploadItemFile(ApiClient& api, std::string itemId, std::shared_ptr<const std::string> bytes,
                          std::string fileName, UploadProgressFn progress = {}, CancelToken controller = {});

}  // namespace q
