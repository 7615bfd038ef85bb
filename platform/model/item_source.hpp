// What the item repository needs from the platform: the requests it makes
// and their answers. The studio implements it over the ApiClient; tests use
// an in-memory store of items.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/task.hpp"

namespace q::model {

using FileBytes = std::shared_ptr<const std::string>;

// An item's stored file (or one of its level-of-detail attachments).
struct ItemFile {
  FileBytes bytes;
  std::string hash, itemName, itemType, mimeType;
};

struct FileRequest {
  std::optional<int> lodIndex;      // set: the "lod" attachment of that index
  std::optional<std::string> hash;  // what the caller's record says; none: the source asks
  std::function<void(int percent)> progress;
};

struct AttachmentRequest {
  std::string itemId, name;
  std::optional<std::string> queryParam;
  std::optional<int> index = 0;
  bool isPublic = false;
  // The attachment's hash from the item's record: a copy kept from an
  // earlier run is used only while it matches. None: nothing is reused
  // from an earlier run.
  std::optional<std::string> hash;
};

class ItemSource {
 public:
  virtual ~ItemSource() = default;
  // GET /api/item/aggregaterecursive/{id}?withAttachmentInfo=true&noFields=true:
  // the item and every item it links to, as a list of aggregated items.
  virtual Task<Json> aggregateRecursive(std::string id) = 0;
  // GET /api/item/aggregate/{id}?noFields=true: one aggregated item.
  virtual Task<Json> aggregate(std::string id) = 0;
  // GET /api/item/publicrecursive/{id}: a list of aggregated items (or one).
  virtual Task<Json> publicRecursive(std::string id) = 0;
  // PUT /api/item with `_id` and the changed fields; answers the stored item.
  virtual Task<Json> updateItem(Json changes) = 0;
  // The same with the changes already written as a JSON record's text.
  virtual Task<Json> updateItemText(std::string changes) { return updateItem(Json::parse(changes)); }
  // POST /api/item/upload/{id}: replaces the item's stored file; answers the
  // item's record as now stored (its new `hash`), or null when none is known.
  virtual Task<Json> uploadFile(std::string itemId, std::string fileName, std::string bytes) = 0;
  // POST /api/item/resolve/{id} (or publicResolve) with `path`: an item id, or null.
  virtual Task<Json> resolvePath(std::string itemId, std::string path, bool isPublic) = 0;
  // The item's stored file; throws when it cannot be had. Sources without
  // files (in-memory stores) throw RuntimeException.
  virtual Task<ItemFile> loadFile(std::string itemId, FileRequest request);
  // An attachment's bytes; throws when it cannot be had.
  virtual Task<FileBytes> loadAttachment(AttachmentRequest request);
};

}  // namespace q::model
