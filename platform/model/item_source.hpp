// What the item repository needs from the platform: the requests it makes
// and their answers. The studio implements it over the ApiClient; tests use
// an in-memory store of items.
#pragma once
#include <string>

#include "core/json.hpp"
#include "core/task.hpp"

namespace q::model {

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
  // POST /api/item/upload/{id}: replaces the item's stored file.
  virtual Task<void> uploadFile(std::string itemId, std::string fileName, std::string bytes) = 0;
  // POST /api/item/resolve/{id} (or publicResolve) with `path`: an item id, or null.
  virtual Task<Json> resolvePath(std::string itemId, std::string path, bool isPublic) = 0;
};

}  // namespace q::model
