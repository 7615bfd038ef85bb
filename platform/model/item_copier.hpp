// ItemCopier: copies items into a folder through the platform and makes the
// open game follow, so links to an original point to its clone afterwards.
// Emits "folder:changed" (the destination) and "items:copied" (the
// platform's list of {original, clone}) on the process-wide bus.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/task.hpp"

namespace q {
class ApiClient;
}

namespace q::model {

class ItemRepo;

struct CopyElement {
  std::string id;
  bool isFolder = false;
};

class ItemCopier {
 public:
  // Without a repository the copies are made and announced, and no links
  // are redirected.
  ItemCopier(ApiClient& api, ItemRepo* repo);

  // What copying the elements into the folder would meet, one record per
  // element: {_id, isFolder, data, name, conflicted, conflictedItemId}.
  Task<Json> testCopyItems(std::vector<CopyElement> elements, std::string destFolder);
  // Copies the items among the elements (folders are not copied here) and
  // answers the platform's list of {original, clone}.
  Task<Json> copyItems(std::vector<CopyElement> elements, std::string destFolder, bool deepCopy = false,
                       bool overwrite = false);

 private:
  struct Call;
  static Task<Json> runTest(ItemCopier* self, std::shared_ptr<Call> call);
  static Task<Json> runCopy(ItemCopier* self, std::shared_ptr<Call> call);
  ApiClient& api_;
  ItemRepo* repo_;
};

}  // namespace q::model
