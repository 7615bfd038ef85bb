// The item repository's requests made through the platform client. Every
// request failure reaches the repository unchanged (it decides about the
// public fallback and logs); the one translation is that a path the
// platform cannot resolve answers null, which the repository remembers.
// Files and attachments are downloaded every time here; the client session
// (platform/session) puts the caches in front of them.
#pragma once
#include <string>

#include "platform/model/item_source.hpp"

namespace q {
class ApiClient;
}

namespace q::model {

class ApiItemSource : public ItemSource {
 public:
  // The client must outlive the source (both belong to the app).
  explicit ApiItemSource(ApiClient& client) : client_(client) {}

  Task<Json> aggregateRecursive(std::string id) override;
  Task<Json> aggregate(std::string id) override;
  Task<Json> publicRecursive(std::string id) override;
  Task<Json> updateItem(Json changes) override;
  Task<Json> updateItemText(std::string changes) override;
  Task<Json> uploadFile(std::string itemId, std::string fileName, std::string bytes) override;
  Task<Json> resolvePath(std::string itemId, std::string path, bool isPublic) override;
  // Private download first unless the client is in public mode, then the
  // public one.
  Task<ItemFile> loadFile(std::string itemId, FileRequest request) override;
  Task<FileBytes> loadAttachment(AttachmentRequest request) override;

  // The content type sent with an uploaded file, from its name's extension.
  static std::string mimeTypeFor(const std::string& fileName);

 protected:
  ApiClient& client() { return client_; }

 private:
  ApiClient& client_;
};

}  // namespace q::model
