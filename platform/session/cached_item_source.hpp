// The item repository's requests with the caches in front of its file
// loads: an item's stored file (and its level-of-detail attachments) goes
// through the ItemCache, which downloads only when the hash changed and
// otherwise reads the copy kept on disk; other attachments go through the
// AttachmentCache. Everything else is the plain ApiItemSource.
#pragma once
#include "platform/model/api_item_source.hpp"

namespace q::cache {
class ClientCaches;
}

namespace q::session {

class CachedItemSource final : public model::ApiItemSource {
 public:
  // Both must outlive the source (the client session owns all three).
  CachedItemSource(ApiClient& client, cache::ClientCaches& caches) : ApiItemSource(client), caches_(caches) {}

  // Throws LoaderException when the file cannot be had (the ItemCache has
  // logged the attempts and emitted "client:fatalError").
  Task<model::ItemFile> loadFile(std::string itemId, model::FileRequest request) override;
  // Throws LoaderException when the attachment cannot be had.
  Task<model::FileBytes> loadAttachment(model::AttachmentRequest request) override;

 private:
  cache::ClientCaches& caches_;
};

}  // namespace q::session
