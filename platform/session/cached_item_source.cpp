/*
 * Sends an item's file loads and its attachment loads through the client caches instead of
 * straight to the API. Each public method packs its request into a shared state object and returns
 * the task of a coroutine that holds only that state and a cache pointer. The coroutine turns a
 * missing result into a LoaderException. The caches object must outlive every task returned here.
 */
#include "platform/session/cached_item_source.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "core/errors.hpp"
#include "platform/api_client.hpp"
#include "platform/cache/client_caches.hpp"

namespace q::session {
namespace {

struct FileLoad {
  std::string itemId;
  model::FileRequest request;
};

// Coroutine state lives in parameters (see the GCC 12 rules in the
// architecture notes): the cache call is made first, then awaited.
Task<model::ItemFile> fileThroughCache(cache::ItemCache* items, std::shared_ptr<FileLoad> load) {
  std::optional<cache::LodLevel> lod;
  // A level-of-detail request becomes the cache level named "lod" with that index. Without an
  // index the main file is loaded.
  if (load->request.lodIndex) lod = cache::LodLevel{"lod", *load->request.lodIndex};
  auto adding = items->addItemToCache(load->itemId, lod, load->request.hash, load->request.progress);
  std::optional<cache::CacheEntry> entry = co_await std::move(adding);
  // A missing entry and an entry without bytes both end the load with the same error.
  if (!entry || !entry->bytes) throw LoaderException("The file of item " + load->itemId + " could not be loaded");
  co_return model::ItemFile{entry->bytes, entry->hash, entry->itemName, entry->itemType, entry->mimeType};
}

Task<model::FileBytes> attachmentThroughCache(cache::AttachmentCache* attachments,
                                              std::shared_ptr<model::AttachmentRequest> req) {
  auto getting = attachments->get(req->itemId, req->name, req->queryParam, req->index, req->isPublic, req->hash);
  cache::Bytes bytes = co_await std::move(getting);
  // Empty bytes mean every attempt failed; the error names the attachment as well as the item.
  if (!bytes)
    throw LoaderException("The attachment " + req->name + " of item " + req->itemId + " could not be loaded");
  co_return bytes;
}

}  // namespace

Task<model::ItemFile> CachedItemSource::loadFile(std::string itemId, model::FileRequest request) {
  // The request is moved into shared state, so the coroutine frame owns it and does not depend on
  // the caller's arguments.
  auto load = std::make_shared<FileLoad>(FileLoad{std::move(itemId), std::move(request)});
  return fileThroughCache(&caches_.items(), std::move(load));
}

Task<model::FileBytes> CachedItemSource::loadAttachment(model::AttachmentRequest request) {
  // Anonymous sessions can only take the public form.
  if (client().usePublicApi()) request.isPublic = true;
  return attachmentThroughCache(&caches_.attachments(),
                                std::make_shared<model::AttachmentRequest>(std::move(request)));
}

}  // namespace q::session
