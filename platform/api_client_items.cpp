// The ApiClient's item and folder operations; the client's core (requests,
// environments, account, websocket) is in api_client.cpp.
#include <algorithm>
#include <cmath>
#include <set>

#include "core/errors.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/uri.hpp"
#include "platform/api_client.hpp"
#include "platform/api_client_detail.hpp"
#include "platform/http_client.hpp"
#include "platform/package_cache.hpp"

namespace q {

namespace {

// Answers of package contents (PackageCache): ready at once, no request.
Task<Json> packagedJson(Json value) { co_return value; }
// Wraps a file held by the PackageCache as a coroutine that finishes at once with a BinaryResult
// copied field by field, so callers await it exactly like a downloaded file and no request is
// made.
Task<BinaryResult> packagedFile(std::shared_ptr<const PackageFile> file) {
  co_return BinaryResult{file->blob, file->hash, file->itemName, file->itemType, file->mimeType};
}
// Looks the item id up in the process-wide PackageCache; a null pointer means the item is not
// packaged and the caller falls through to the platform.
std::shared_ptr<const Json> packagedItem(const std::string& id) { return PackageCache::instance().item(id); }
// The packaged file bytes for an id, or null; getItemHash and the item downloads check this before
// they send a request.
std::shared_ptr<const PackageFile> packagedBytes(const std::string& id) { return PackageCache::instance().file(id); }

}  // namespace

// ---- items

Task<Json> ApiClient::getItem(std::string id, bool returnClonedFrom, bool withThumbnails) {
  // Builds the query from the two flags; with both set it is
  // "returnClonedFrom=true&withThumbnails=true", and with neither withQuery gets an empty string.
  std::string q;
  if (returnClonedFrom) q += "returnClonedFrom=true";
  if (withThumbnails) q += std::string(q.empty() ? "" : "&") + "withThumbnails=true";
  return call("get", withQuery("/api/item" + seg(id), q));
}
Task<Json> ApiClient::getItemPublic(std::string id, bool returnClonedFrom) {
  return call("get", withQuery("/api/item/public" + seg(id), returnClonedFrom ? "returnClonedFrom=true" : ""));
}
Task<Json> ApiClient::getItemAggregated(std::string id, AggregateFlags flags) {
  // A packaged item is answered from the PackageCache without a request, and the flags are then
  // not applied.
  if (auto packaged = packagedItem(id)) return packagedJson(*packaged);
  return call("get", withQuery("/api/item/aggregate" + seg(id), flags.query()));
}
Task<Json> ApiClient::getItemPublicAggregated(std::string id, AggregateFlags flags) {
  if (auto packaged = packagedItem(id)) return packagedJson(*packaged);
  return call("get", withQuery("/api/item/publicaggregate" + seg(id), flags.query()));
}
Task<Json> ApiClient::getItemAggregatedPOP(std::string id, AggregateFlags flags) {
  // Chooses the public or the signed-in form by usePublicApi_, as it stands at the time of the
  // call.
  return usePublicApi_ ? getItemPublicAggregated(std::move(id), flags) : getItemAggregated(std::move(id), flags);
}
Task<Json> ApiClient::getItemAggregatedRecursive(std::string id, AggregateFlags flags) {
  // noLinks is forced off for the recursive form, whatever the caller passed, before the flags are
  // turned into the query.
  flags.noLinks = false;
  return call("get", withQuery("/api/item/aggregaterecursive" + seg(id), flags.query()));
}
Task<Json> ApiClient::getItemPublicRecursive(std::string id, bool withFeatures) {
  // The flag is sent as a bare query key, "withFeatures", with no value.
  return call("get", withQuery("/api/item/publicrecursive" + seg(id), withFeatures ? "withFeatures" : ""));
}
Task<Json> ApiClient::getItemHash(std::string id) {
  // For a packaged file the answer is its stored hash string, returned as a Json string.
  if (auto packaged = packagedBytes(id)) return packagedJson(packaged->hash);
  return call("get", "/api/item/hash" + seg(id));
}
Task<Json> ApiClient::getItemHistory(std::string id) { return call("get", "/api/item/history" + seg(id)); }
Task<Json> ApiClient::getItemAcl(std::string id) { return call("get", "/api/item/acl" + seg(id)); }
Task<Json> ApiClient::getItemsLinking(std::string id) { return call("get", "/api/item/linking" + seg(id)); }
Task<Json> ApiClient::requestSecureDownload(std::string id) {
  return call("get", "/api/item/requestsecuredownload" + seg(id));
}
Task<Json> ApiClient::setAttributes(std::string id, Json attributes) {
  // The id and the new attributes go in a PUT body; the path carries no id.
  return call("put", "/api/item/setAttributes", Json{{"id", id}, {"attributes", std::move(attributes)}});
}
// These thumbnail switches are GET requests with the id as a path segment.
Task<Json> ApiClient::clearThumbnail(std::string id) { return call("get", "/api/item/clearThumbnail" + seg(id)); }
Task<Json> ApiClient::resetThumbnail(std::string id) { return call("get", "/api/item/resetThumbnail" + seg(id)); }
Task<Json> ApiClient::setOmitLodGeneration(std::string id, bool flag) {
  // The flag travels as a path segment, "/true" or "/false", after the id.
  return call("get", "/api/item/setOmitLodGeneration" + seg(id) + seg(flag ? "true" : "false"));
}
Task<Json> ApiClient::setOmitThumbnailGeneration(std::string id, bool flag) {
  return call("get", "/api/item/setOmitThumbnailGeneration" + seg(id) + seg(flag ? "true" : "false"));
}
Task<Json> ApiClient::setOmitPreviewGeneration(std::string id, bool flag) {
  return call("get", "/api/item/setOmitPreviewGeneration" + seg(id) + seg(flag ? "true" : "false"));
}

namespace {
// Turns a request's outcome into a Pending: resolved on success, rejected with the exception on
// failure. The Json answer itself is dropped.
Task<void> settleInto(Task<Json> request, Pending<void> done) {
  try {
    co_await std::move(request);
    done.resolve();
  } catch (...) {
    done.reject(std::current_exception());
  }
}

// Shared by clearPreview (omit true) and resetPreview (omit false).
Task<void> previewRequests(ApiClient* self, std::string id, bool omit) {
  // The two requests go out together; the first failure is the answer.
  Pending<void> dropped, flagged;
  // Every preview of the item: the path names no query parameter.
  q::spawn(self->executor(), settleInto(self->dropPreviews(id), dropped));
  // Both tasks are spawned on the client's executor before anything is awaited, so the two
  // requests are in flight at the same time.
  q::spawn(self->executor(), settleInto(self->setOmitPreviewGeneration(id, omit), flagged));
  std::vector<Pending<void>> both{dropped, flagged};
  // Finishes only when both Pendings have settled; a rejection comes back from this await.
  co_await whenAll(self->executor(), both).wait();
}
}  // namespace

Task<Json> ApiClient::dropPreviews(std::string id) {
  // The hook runs first and synchronously, with no query parameter and no index, so cached copies
  // of every preview attachment go before the request is sent.
  if (attachmentDropHook_) attachmentDropHook_(id, "preview", std::nullopt, std::nullopt);
  // The path ends at the name and leaves out the "undefined" and index segments that
  // attachmentPath would add, so the request covers every preview of the item.
  return call("delete", "/api/item/attachment" + seg(id) + "/preview");
}
Task<void> ApiClient::clearPreview(std::string id) { return previewRequests(this, std::move(id), true); }
Task<void> ApiClient::resetPreview(std::string id) { return previewRequests(this, std::move(id), false); }
Task<Json> ApiClient::getItemsInFolderList(std::optional<std::string> folder, bool noCache) {
  // No folder means the root, which is sent as "0".
  std::string id = folder.value_or("0");
  // Unless noCache, a listing kept by the listing store is returned with no request at all.
  if (!noCache && listingStore_.items) {
    if (auto kept = listingStore_.items(id)) co_return std::move(*kept);
  }
  std::string path = "/api/item/infolder" + seg(id);
  Task<Json> request = call("get", path);
  Json list = co_await std::move(request);
  // Only array answers are written back to the store; any other answer is returned but not kept.
  if (listingStore_.putItems && list.is_array()) listingStore_.putItems(id, list);
  co_return list;
}
Task<Json> ApiClient::createItem(Json record) { return call("post", "/api/item", std::move(record)); }
Task<Json> ApiClient::updateItem(Json record) { return call("put", "/api/item", std::move(record)); }
// Sends the record as text that is already written, so it is not built into a Json first.
Task<Json> ApiClient::updateItemText(std::string record) {
  return call("put", "/api/item", JsonText{std::move(record)});
}
Task<Json> ApiClient::renameItem(std::string id, std::string name) {
  // A rename is a partial update: a PUT to the item path with only "_id" and "name".
  return call("put", "/api/item", Json{{"_id", id}, {"name", name}});
}
// idOrIds can be one id or an array; either way it goes in the body under "id".
Task<Json> ApiClient::deleteItem(Json idOrIds) { return call("delete", "/api/item", Json{{"id", idOrIds}}); }
// The ids go in the body as a JSON array, together with the destination and the two flags.
Task<Json> ApiClient::copyItems(std::vector<std::string> ids, std::string destFolder, bool deepCopy, bool overwrite) {
  return call("post", "/api/item/copy",
              Json{{"sourceItemIds", ids}, {"destFolderId", destFolder}, {"deepCopy", deepCopy}, {"overwrite", overwrite}});
}
Task<Json> ApiClient::moveItems(Json record) { return call("post", "/api/item/move", std::move(record)); }
Task<Json> ApiClient::queryItemsList(Json query) { return call("post", "/api/item/query", std::move(query)); }
Task<Json> ApiClient::queryPublicItemsList(Json query) { return call("post", "/api/item/publicquery", std::move(query)); }
Task<Json> ApiClient::queryItemsListPOP(Json query) {
  return usePublicApi_ ? queryPublicItemsList(std::move(query)) : queryItemsList(std::move(query));
}
Task<BinaryResult> ApiClient::downloadItem(std::string id, const ExecuteOptions& given) {
  // Packaged bytes are answered at once; the options, including progress and cancel, are then
  // unused.
  if (auto packaged = packagedBytes(id)) return packagedFile(std::move(packaged));
  // The options are copied so a default operation name can be set without changing the caller's
  // object.
  ExecuteOptions options = given;
  // Gives the request a name such as "Downloading item abc" when the caller set none.
  if (options.opName.empty()) options.opName = "Downloading item " + id;
  return binaryCall(this, "get", "/api/item/download" + seg(id), options);
}
Task<BinaryResult> ApiClient::publicDownloadItem(std::string id, const ExecuteOptions& options) {
  if (auto packaged = packagedBytes(id)) return packagedFile(std::move(packaged));
  return binaryCall(this, "get", "/api/item/publicdownload" + seg(id), options);
}
// Only builds the address under the current API base; it makes no request and carries no
// credentials.
std::string ApiClient::getDownloadUrl(const std::string& id) const { return apiUrl_ + "/api/item/download" + seg(id); }
std::string ApiClient::getPublicDownloadUrl(const std::string& id) const {
  return apiUrl_ + "/api/item/publicdownload" + seg(id);
}
Task<BinaryResult> ApiClient::getThumbnail(std::string id, int size) {
  // Empty options, so there is no progress report, cancel or operation name.
  return binaryCall(this, "get", "/api/item/thumbnail" + seg(id) + seg(std::to_string(size)), {});
}
Task<BinaryResult> ApiClient::getPublicThumbnail(std::string id, int size) {
  return binaryCall(this, "get", "/api/item/publicthumbnail" + seg(id) + seg(std::to_string(size)), {});
}
Task<Json> ApiClient::uploadThumbnail(std::string id, int size, FormData file, const ExecuteOptions& options) {
  // The order of the segments here is size, then id; the thumbnail reads above put id first.
  return call("post", "/api/item/thumbnail" + seg(std::to_string(size)) + seg(id), std::move(file), options);
}
Task<Json> ApiClient::setVisibility(Json idOrIds, int visibility, bool recursive, bool inSubfolders) {
  // visibility is sent as the given integer, along with the two recursion flags.
  return call("put", "/api/item/setvisibility",
              Json{{"id", idOrIds}, {"visibility", visibility}, {"recursive", recursive}, {"inSubfolders", inSubfolders}});
}
Task<Json> ApiClient::makeItemPublic(Json idOrIds, bool recursive, bool inSubfolders) {
  return call("put", "/api/item/makepublic", Json{{"id", idOrIds}, {"recursive", recursive}, {"inSubfolders", inSubfolders}});
}
Task<Json> ApiClient::makeItemPrivate(Json idOrIds, bool recursive, bool inSubfolders) {
  return call("put", "/api/item/makeprivate",
              Json{{"id", idOrIds}, {"recursive", recursive}, {"inSubfolders", inSubfolders}});
}
Task<Json> ApiClient::getItemClient(std::string id) { return call("get", "/api/item/getClient" + seg(id)); }
Task<Json> ApiClient::rewireItems(Json items) { return call("post", "/api/item/rewire", Json{{"items", items}}); }
Task<Json> ApiClient::resolveRelativeItem(std::string id, std::string path) {
  // A relative path that the PackageCache can resolve inside a package is answered without a
  // request.
  if (auto packaged = PackageCache::instance().resolve(id, path)) return packagedJson(std::move(*packaged));
  return call("post", "/api/item/resolve" + seg(id), Json{{"path", path}});
}
Task<Json> ApiClient::publicResolveRelativeItem(std::string id, std::string path) {
  if (auto packaged = PackageCache::instance().resolve(id, path)) return packagedJson(std::move(*packaged));
  return call("post", "/api/item/publicResolve" + seg(id), Json{{"path", path}});
}
Task<Json> ApiClient::uploadAndCreate(std::string folder, FormData file) {
  // The short form passes an empty query object and the shared no-options value.
  return uploadAndCreate(std::move(folder), std::move(file), Json::object(), ExecuteOptions::none());
}

Task<Json> ApiClient::uploadAndCreate(std::string folder, FormData file, Json query, const ExecuteOptions& options) {
  std::string q;
  // Each query member becomes key=value. A string value is used as it is and any other value as
  // its JSON text: {"overwrite": true} gives "overwrite=true". Keys and values are both encoded.
  if (query.is_object()) {
    for (auto it = query.begin(); it != query.end(); ++it) {
      std::string v = it->is_string() ? it->get<std::string>() : it->dump();
      q += (q.empty() ? "" : "&") + encodeSegment(it.key()) + "=" + encodeSegment(v);
    }
  }
  // A query that is not an object, or is empty, leaves q empty, and withQuery is handed an empty
  // string.
  return call("post", withQuery("/api/item/uploadAndCreate" + seg(folder), q), std::move(file), options);
}
Task<Json> ApiClient::uploadItemFile(std::string itemId, FormData file, const ExecuteOptions& options) {
  // The same two fixed query flags go with every file upload of an existing item.
  return call("post", "/api/item/upload" + seg(itemId) + "?omitHandleDependencyChange=true&keepThumbnails=true",
              std::move(file), options);
}

namespace {
// The state of one downloadUrl call, kept on the heap so the coroutine owns its own copy of the
// address and the options.
struct DownloadCall {
  std::string url;
  ExecuteOptions options;
};

// The native forms of the browser's "network changed" failure: the route
// or the interface went away under the request.
bool networkChanged(const std::string& text) {
  // Matches the failure text against three known messages; any other failure counts as not a
  // network change and is not retried.
  return text.find("net::ERR_NETWORK_CHANGED") != std::string::npos ||
         text.find("Network is unreachable") != std::string::npos || text.find("Network is down") != std::string::npos;
}
}  // namespace

std::string ApiClient::createObjectUrl(std::string bytes, std::string mimeType) {
  // A random suffix makes each address distinct; the bytes stay in objectUrls_ until
  // revokeObjectUrl erases them.
  std::string url = "blob:quillora/" + ids::randomHex(24);
  BinaryResult r;
  r.blob = std::move(bytes);
  r.mimeType = std::move(mimeType);
  objectUrls_[url] = std::move(r);
  return url;
}

void ApiClient::revokeObjectUrl(const std::string& url) { objectUrls_.erase(url); }

// The options are copied into the shared state, so the running download does not depend on the
// caller's reference staying valid.
Task<BinaryResult> ApiClient::downloadUrl(std::string url, const ExecuteOptions& options) {
  auto state = std::make_shared<DownloadCall>();
  state->url = std::move(url);
  state->options = options;
  return runDownload(this, state);
}

Task<BinaryResult> ApiClient::runDownload(ApiClient* self, std::shared_ptr<void> raw) {
  auto state = std::static_pointer_cast<DownloadCall>(raw);
  // "blob:" addresses are served from objectUrls_ with no network access; an address that was
  // never created, or was revoked, throws.
  if (state->url.rfind("blob:", 0) == 0) {
    auto it = self->objectUrls_.find(state->url);
    if (it == self->objectUrls_.end()) throw RuntimeException("Unknown local address: " + state->url);
    // Returns a copy of the stored result, so the entry stays usable for later reads.
    co_return it->second;
  }
  auto progress = state->options.progressCallback;
  for (int attempt = 0;; ++attempt) {
    HttpRequest req;
    req.url = state->url;
    HttpOptions http;
    http.cancel = state->options.controller;
    if (progress) {
      // Progress is reported only when the total size is known; with a total of 0 the callback is
      // not called.
      http.downloadProgress = [progress](std::uint64_t loaded, std::uint64_t total) {
        if (total > 0) progress(percentOf(loaded, total), loaded, total);
      };
    }
    std::string failure;
    HttpResponse res;
    try {
      // Holding its own shared_ptr keeps the HTTP client alive for the whole await.
      auto client = self->http_;
      // A new request and options are built on each attempt, because both are moved into the call.
      res = co_await client->request(std::move(req), std::move(http));
    } catch (const std::exception& e) {
      // Transport failures are caught here and recorded as text, so that the retry decision below
      // can read them.
      failure = e.what();
    }
    if (failure.empty()) {
      // A non-2xx status throws at once and is never retried; only transport failures reach the
      // retry check.
      if (res.status < 200 || res.status >= 300) {
        throw ApiError("", "Request failed with status code " + std::to_string(res.status));
      }
      BinaryResult out;
      out.blob = std::move(res.body);
      // The file's metadata comes from response headers; a header that is missing leaves its field
      // with whatever res.header returns for it.
      out.hash = res.header("sha256-hash");
      out.itemName = res.header("tessel-itemname");
      out.itemType = res.header("tessel-itemtype");
      out.mimeType = res.header("content-type");
      co_return out;
    }
    // Attempts 0, 1 and 2 may retry after a network change, so a fourth such failure throws. Every
    // other failure throws on its first occurrence.
    if (attempt >= 3 || !networkChanged(failure)) throw ApiError("", failure);
    log::warn("Download of " + state->url + " failed as the network changed; trying again");
  }
}

std::string ApiClient::attachmentPath(const std::string& id, const std::string& name,
                                      const std::optional<std::string>& queryParam, const std::optional<int>& index,
                                      bool isPublic) {
  // For example, id "a1", name "preview", no query parameter, index 0, public gives
  // "/api/item/publicattachment/a1/preview/undefined/0".
  std::string p = std::string("/api/item/") + (isPublic ? "public" : "") + "attachment" + seg(id) + seg(name) +
                  seg(queryParam.value_or("undefined"));
  // An index of nullopt leaves out the last segment; an index of 0 still writes "/0".
  if (index) p += seg(std::to_string(*index));
  return p;
}

Task<BinaryResult> ApiClient::downloadAttachment(std::string id, std::string name, std::optional<std::string> queryParam,
                                                 std::optional<int> index, bool isPublic, const ExecuteOptions& options) {
  // A packaged attachment is answered before isPublic is considered.
  if (auto packaged = PackageCache::instance().attachment(id, name, queryParam, index))
    return packagedFile(std::move(packaged));
  return binaryCall(this, "get", attachmentPath(id, name, queryParam, index, isPublic), options);
}
Task<BinaryResult> ApiClient::downloadPublicAttachment(std::string id, std::string name,
                                                       std::optional<std::string> queryParam, std::optional<int> index,
                                                       const ExecuteOptions& options) {
  if (auto packaged = PackageCache::instance().attachment(id, name, queryParam, index))
    return packagedFile(std::move(packaged));
  return binaryCall(this, "get", attachmentPath(id, name, queryParam, index, true), options);
}
Task<BinaryResult> ApiClient::downloadAttachmentPOP(std::string id, std::string name,
                                                    std::optional<std::string> queryParam, std::optional<int> index,
                                                    const ExecuteOptions& options) {
  if (auto packaged = PackageCache::instance().attachment(id, name, queryParam, index))
    return packagedFile(std::move(packaged));
  // The path is public exactly when usePublicApi_ is set at the time of the call.
  return binaryCall(this, "get", attachmentPath(id, name, queryParam, index, usePublicApi_), options);
}
std::string ApiClient::getAttachmentDownloadUrl(const std::string& id, const std::string& name,
                                                const std::optional<std::string>& queryParam,
                                                const std::optional<int>& index) const {
  // Always the non-public path, whatever usePublicApi_ is.
  return apiUrl_ + attachmentPath(id, name, queryParam, index, false);
}
std::string ApiClient::getPublicAttachmentDownloadUrl(const std::string& id, const std::string& name,
                                                      const std::optional<std::string>& queryParam,
                                                      const std::optional<int>& index) const {
  return apiUrl_ + attachmentPath(id, name, queryParam, index, true);
}
Task<Json> ApiClient::uploadAttachment(std::string id, std::string name, std::optional<std::string> queryParam,
                                       std::optional<int> index, FormData file, const ExecuteOptions& options) {
  // The upload uses the same path shape as the signed-in download, with "undefined" standing in
  // for a missing query parameter.
  return call("post", attachmentPath(id, name, queryParam, index, false), std::move(file), options);
}
Task<Json> ApiClient::deleteAttachment(std::string id, std::string name, std::optional<std::string> queryParam,
                                       std::optional<int> index) {
  // The hook gets the same four values that build the path, so a cache can drop exactly the copy
  // that is being deleted.
  if (attachmentDropHook_) attachmentDropHook_(id, name, queryParam, index);
  return call("delete", attachmentPath(id, name, queryParam, index, false));
}

// ---- folders

Task<Json> ApiClient::getFolder(std::string id) { return call("get", "/api/folder" + seg(id)); }
Task<Json> ApiClient::getFullFolderTree(std::optional<std::string> id) {
  // A missing id asks for the tree from the root, "0".
  return call("get", "/api/folder/fulltree" + seg(id.value_or("0")));
}

Task<Json> ApiClient::getFoldersInFolderList(std::optional<std::string> idArg, const FolderListingOptions& given) {
  // The options are copied into a shared_ptr so that the coroutine owns them, instead of holding
  // the caller's reference across its awaits.
  return foldersInFolder(idArg.value_or("0"), std::make_shared<FolderListingOptions>(given));
}

Task<Json> ApiClient::foldersInFolder(std::string id, std::shared_ptr<FolderListingOptions> optionsPtr) {
  const FolderListingOptions& options = *optionsPtr;
  // True only when every option is unset; such plain listings are stored like cacheable ones.
  const bool noOptions = !options.resolveNames && options.folderAsItemType.empty() && options.folderAsItemName.empty() &&
                         options.folderAsItemFlag.empty() && !options.withStats && !options.returnLatestPackage;
  // Only listings with resolved names and no folder-as-item type are read back from the caches;
  // the root, "0", never is.
  const bool cacheable = options.resolveNames && options.folderAsItemType.empty();
  std::string query = options.query();
  auto cached = folderListings_.find(id);
  // With nothing in memory, a listing kept by the store from an earlier run is loaded. It is used
  // only if it is an object with a "parent".
  if (cacheable && id != "0" && cached == folderListings_.end() && listingStore_.folder) {
    // Kept from an earlier run: good for a conditional request only.
    if (auto kept = listingStore_.folder(id); kept && kept->is_object() && kept->contains("parent")) {
      kept->erase("cachedAt");
      // The timestamp -1e300 makes the 10 s freshness check below always fail, so a kept listing
      // is never served without first asking the platform.
      cached = folderListings_.emplace(id, CachedListing{std::move(*kept), -1e300}).first;
    }
  }
  if (cacheable && id != "0" && cached != folderListings_.end()) {
    // Served from memory for 10 s: cached at 5000 ms and asked at 14000 ms is 9000 ms old, so no
    // request is made.
    if (clock_.nowMs() - cached->second.cachedAt < 10000) co_return cached->second.listing;
    const Json& parent = cached->second.listing.value("parent", Json::object());
    std::string updatedAt = jsonString(parent, "updatedAt");
    // Otherwise the parent's updatedAt is sent as lastUpdatedAt, so the platform can answer
    // notModified instead of the whole listing.
    if (!updatedAt.empty()) query += (query.empty() ? "" : "&") + std::string("lastUpdatedAt=") + encodeSegment(updatedAt);
  }
  Json listing = co_await call(std::string("get"), withQuery("/api/folder/infolder" + seg(id), query));
  // The entry is looked up again because the map may have changed while the request was awaited.
  cached = folderListings_.find(id);
  // notModified is honoured only when a cached entry exists; that entry's clock is restarted and
  // it is returned.
  if (listing.is_object() && listing.value("notModified", false) && cached != folderListings_.end()) {
    cached->second.cachedAt = clock_.nowMs();
    co_return cached->second.listing;
  }
  if (noOptions || cacheable) {
    std::vector<std::string> ids;
    // The ACL query covers this folder and each child with an "_id"; the root is left out.
    if (id != "0") ids.push_back(id);
    for (const auto& child : listing.value("children", Json::array())) {
      std::string cid = jsonString(child, "_id");
      if (!cid.empty()) ids.push_back(cid);
    }
    if (!ids.empty()) {
      try {
        // Access lists fetched here fill folderAcls_, so getFolderAcl can answer from memory for
        // the next 10 s.
        Json acls = co_await getFolderAclList(ids);
        for (const auto& entry : acls.is_array() ? acls : Json::array()) {
          std::string fid = jsonString(entry, "id");
          if (!fid.empty()) folderAcls_[fid] = CachedListing{entry.value("acl", Json()), clock_.nowMs()};
        }
      } catch (const std::exception& e) {
        // A failed ACL query is only logged; the listing is still cached and returned.
        log::warn(std::string("Could not read folder access lists: ") + e.what());
      }
    }
    folderListings_[id] = CachedListing{listing, clock_.nowMs()};
    // The root listing is kept in memory but is never written to the store.
    if (listingStore_.putFolder && id != "0") listingStore_.putFolder(id, listing);
  }
  co_return listing;
}

Task<Json> ApiClient::createFolder(Json record) {
  // The record is copied rather than moved, because its "parent" is read after the request.
  Json r = co_await call(std::string("post"), std::string("/api/folder"), record);
  // After success the parent's in-memory listing is dropped, so the next listing of that folder
  // refetches and shows the new child; with no parent the root entry, "0", is dropped.
  folderListings_.erase(jsonString(record, "parent", "0"));
  co_return r;
}
Task<Json> ApiClient::updateFolder(Json record) { return call("put", "/api/folder", std::move(record)); }
Task<Json> ApiClient::renameFolder(std::string id, std::string name) {
  return call("put", "/api/folder", Json{{"_id", id}, {"name", name}});
}
Task<Json> ApiClient::deleteFolder(Json idOrIds) { return call("delete", "/api/folder", Json{{"id", idOrIds}}); }
Task<Json> ApiClient::moveFolders(Json record) { return call("post", "/api/folder/move", std::move(record)); }
Task<Json> ApiClient::getFolderPath(std::optional<std::string> folder) {
  // No folder, or an empty id, is answered locally as the root path with no elements.
  if (!folder || folder->empty()) co_return Json{{"path", "/"}, {"elements", Json::array()}};
  co_return co_await call(std::string("get"), std::string("/api/folder/path") + seg(*folder));
}
Task<Json> ApiClient::getFolderAcl(std::string id) {
  // An access list read less than 10 s ago is returned without a request; an older one is fetched
  // again and its timestamp renewed.
  if (auto it = folderAcls_.find(id); it != folderAcls_.end() && clock_.nowMs() - it->second.cachedAt < 10000) {
    co_return it->second.listing;
  }
  Json acl = co_await call(std::string("get"), std::string("/api/folder/acl") + seg(id));
  folderAcls_[id] = CachedListing{acl, clock_.nowMs()};
  co_return acl;
}
Task<Json> ApiClient::getFolderAclList(std::vector<std::string> ids) {
  return call("post", "/api/folder/aclquery", Json{{"ids", ids}});
}
Task<Json> ApiClient::updateFolderCache(std::vector<std::string> ids) {
  Json folders = Json::array();
  for (const auto& id : ids) {
    Json entry = {{"id", id}};
    // For a folder whose listing is in memory, the parent's updatedAt is added so the platform can
    // report whether it changed. Folders without one are sent with their id alone.
    if (auto it = folderListings_.find(id); it != folderListings_.end()) {
      std::string updatedAt = jsonString(it->second.listing.value("parent", Json::object()), "updatedAt");
      if (!updatedAt.empty()) entry["lastUpdatedAt"] = updatedAt;
    }
    folders.push_back(std::move(entry));
  }
  return call("post", "/api/folder/infolderquery", Json{{"folders", std::move(folders)}});
}
Task<Json> ApiClient::resolveFolderPath(std::string path) {
  // Surrounding spaces, tabs and line breaks are trimmed; a path that is all whitespace becomes an
  // empty string and is still sent.
  auto first = path.find_first_not_of(" \t\r\n");
  auto last = path.find_last_not_of(" \t\r\n");
  std::string trimmed = first == std::string::npos ? std::string() : path.substr(first, last - first + 1);
  // The root, "/", resolves locally to null, even when it was written with surrounding whitespace.
  if (trimmed == "/") co_return Json(nullptr);
  Json body = {{"path", trimmed}};
  co_return co_await call(std::string("post"), std::string("/api/folder/resolve"), body);
}
Task<Json> ApiClient::getFolderClient(std::string id) { return call("get", "/api/folder/getClient" + seg(id)); }
Task<Json> ApiClient::getCategories() { return call("get", "/api/client/categories"); }
Task<Json> ApiClient::getLicenses() { return call("get", "/api/license"); }
Task<Json> ApiClient::getAttributeTemplates() { return call("get", "/api/attributetemplate"); }
Task<Json> ApiClient::createJob(Json record) {
  ExecuteOptions o;
  // On success the call emits the JobCreated event; the header says it carries the job id that is
  // answered.
  o.emitOnSuccess = JobCreated::name;
  return call("post", "/api/job", std::move(record), o);
}
Task<Json> ApiClient::getJobState(std::string id) { return call("get", "/api/job/state" + seg(id)); }
Task<Json> ApiClient::getJob(std::string id) { return call("get", "/api/job" + seg(id)); }
Task<Json> ApiClient::getMyJobs() { return call("get", "/api/job/mine"); }
Task<Json> ApiClient::getJobs() { return call("get", "/api/job"); }
Task<Json> ApiClient::getJobsAggregated() { return call("get", "/api/job/aggregated"); }
Task<Json> ApiClient::getJobsTimeframe(std::string from, std::string to) {
  // Both ends of the time frame go in as encoded path segments, in the order given.
  return call("get", "/api/job/all" + seg(from) + seg(to));
}
Task<Json> ApiClient::getManualJobTypes() { return call("get", "/api/job/manualtypes"); }
Task<Json> ApiClient::getManualJobTypesOnClient() { return call("get", "/api/job/manualtypes/onclient"); }
Task<Json> ApiClient::getManualJobTypesOnClientForAll() { return call("get", "/api/job/manualtypes/onclientforall"); }
Task<Json> ApiClient::getAllManualJobTypes() { return call("get", "/api/job/manualtypes/all"); }
Task<Json> ApiClient::getAllManualJobTypesForClient(std::string client) {
  // Like getAllManualJobTypes, but with the client's id appended as a path segment.
  return call("get", "/api/job/manualtypes/all" + seg(client));
}
Task<Json> ApiClient::getClientJobTypes() { return call("get", "/api/job/clientTypes"); }
Task<Json> ApiClient::getDataTypes() { return call("get", "/api/datatype"); }
Task<Json> ApiClient::getItemTemplatesList() { return call("get", "/api/itemtemplate/list"); }

}  // namespace q
