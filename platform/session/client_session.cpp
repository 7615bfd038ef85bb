/*
 * Builds and wires one client session: the caches, the cached item source over them, the item
 * repository on that source, the item copier and the job manager. It then registers the repository
 * with the API client. The construction order follows the dependencies, since each object takes a
 * reference to the one made before it. File and attachment loads first look up a known hash in the
 * loaded item's record, so the cache can tell whether its copy is still current.
 */
#include "platform/session/client_session.hpp"

#include <utility>

#include "core/errors.hpp"
#include "core/log.hpp"
#include "platform/api_client.hpp"
#include "platform/jobs/package_reader.hpp"

namespace q::session {

ClientSession::ClientSession(ApiClient& api, SessionOptions options) : api_(api), options_(std::move(options)) {
  // The caches come first because the source takes a reference to them, and the repository in turn
  // takes the source.
  caches_ = std::make_unique<cache::ClientCaches>(api_, options_.cacheDir, options_.storageSizeMib);
  source_ = std::make_unique<CachedItemSource>(api_, *caches_);
  repo_ = std::make_unique<model::ItemRepo>(*source_, api_.eventBus());
  repo_->setUsePublicApi(api_.usePublicApi());
  repo_->setFeatureCheck(
      [api = &api_](std::string_view feature) { return api->isFeatureEnabled(std::string(feature)); });
  copier_ = std::make_unique<model::ItemCopier>(api_, repo_.get());
  jobs_ = std::make_unique<JobManager>(api_, api_.clock());
  // The loader captures this session, so it must not run after the session is gone.
  repo_->setPackageContentLoader([this](Json packageItem) { return loadPackageContent(this, std::move(packageItem)); });
  repo_->setPackageFileLoader(
      [api = &api_](std::string url) { return loadPackageFileItems(*api, std::move(url), PackageProgressFn{}); });
  api_.setItemRepo(repo_.get(), copier_.get());
}

Task<Json> ClientSession::loadPackageContent(ClientSession* self, Json packageItem) {
  const std::string id = jsonString(packageItem, "_id");
  // A copy of the id is moved into the load, so that id stays usable for the error message below.
  std::string itemId = id;
  std::optional<int> noLod;
  std::function<void(int)> noProgress;
  model::ItemFile file = co_await self->loadItemFile(std::move(itemId), noLod, std::move(noProgress));
  if (!file.bytes) throw LoaderException("The package " + id + " has no file");
  // The package's contents are read in under its id, and the items found are what the repository
  // receives.
  ReadPackage read = readPackageIntoCache(*file.bytes, id);
  co_return std::move(read.items);
}

ClientSession::~ClientSession() {
  // Only when still registered: a successor may have taken over already.
  if (api_.getItemRepo() == repo_.get()) api_.setItemRepo(nullptr, nullptr);
  // The caches take themselves back from the client when they go.
}

Task<void> ClientSession::open() {
  // The public-API flag is read again because it may have changed since construction. opened_ is
  // set before the cache set-up task has finished.
  repo_->setUsePublicApi(api_.usePublicApi());
  opened_ = true;
  return caches_->initCaches();
}

void ClientSession::clear() {
  // The repository is emptied before the caches.
  repo_->clear();
  caches_->clearCaches();
}

void ClientSession::setUser(const Json& me) {
  const std::string id = jsonString(me, "_id");
  // Caches are emptied only when a known user is replaced by a different one. The first sign-in,
  // or a record without an id, keeps them, and an empty id also leaves the remembered user as it
  // was.
  if (!userId_.empty() && !id.empty() && id != userId_) {
    log::info("[SESSION] Another user signed in: the caches are emptied");
    clear();
  }
  if (!id.empty()) userId_ = id;
  repo_->setUser(me);
  repo_->setUsePublicApi(api_.usePublicApi());
}

std::optional<std::string> ClientSession::knownHash(const std::string& itemId, const std::optional<std::string>& name,
                                                    const std::optional<std::string>& queryParam,
                                                    const std::optional<int>& index) const {
  const model::PreparedItem* item = repo_->getLoadedItem(itemId);
  if (!item || !item->record.is_object()) return std::nullopt;
  const Json& record = item->record;
  if (!name) {
    std::string hash = jsonString(record, "hash");
    // An empty hash counts as unknown, so the cache will not rely on it.
    return hash.empty() ? std::nullopt : std::optional<std::string>(hash);
  }
  auto list = record.find("attachments");
  if (list == record.end() || !list->is_array()) return std::nullopt;
  // The path names a missing query parameter "undefined"; so does the record.
  const std::string qp = queryParam.value_or("undefined");
  for (const auto& a : *list) {
    if (!a.is_object() || jsonString(a, "name") != *name || jsonString(a, "queryParam") != qp) continue;
    auto i = a.find("index");
    // A missing or non-integer index counts as 0, matching a request without an index.
    const std::int64_t stored = i != a.end() && i->is_number_integer() ? i->get<std::int64_t>() : 0;
    if (stored != index.value_or(0)) continue;
    std::string hash = jsonString(a, "hash");
    return hash.empty() ? std::nullopt : std::optional<std::string>(hash);
  }
  return std::nullopt;
}

Task<model::ItemFile> ClientSession::loadItemFile(std::string itemId, std::optional<int> lodIndex,
                                                  std::function<void(int percent)> progress) {
  model::FileRequest request;
  request.lodIndex = lodIndex;
  // A level-of-detail file is looked up as the attachment "lod" with the level as its query
  // parameter and index 0. For example, lodIndex 2 looks for "lod", "2", 0.
  request.hash = lodIndex ? knownHash(itemId, std::string("lod"), std::to_string(*lodIndex), 0)
                          : knownHash(itemId, std::nullopt, std::nullopt, std::nullopt);
  request.progress = std::move(progress);
  return source_->loadFile(std::move(itemId), std::move(request));
}

Task<model::FileBytes> ClientSession::loadAttachment(std::string itemId, std::string name,
                                                     std::optional<std::string> queryParam, std::optional<int> index) {
  model::AttachmentRequest request;
  // The hash is looked up before the moves below, which would otherwise leave itemId and name
  // empty.
  request.hash = knownHash(itemId, name, queryParam, index);
  request.itemId = std::move(itemId);
  request.name = std::move(name);
  request.queryParam = std::move(queryParam);
  request.index = index;
  return source_->loadAttachment(std::move(request));
}

}  // namespace q::session
