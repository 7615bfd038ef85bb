/*
 * Adapts the item repository's requests to the platform client. Most methods pass straight
 * through. File, attachment, upload and path calls go through coroutine helpers that take the
 * client pointer and their inputs by value or by shared pointer, so each coroutine frame owns
 * whatever it reads after a suspension. Path resolution turns only the service's unresolved-path
 * error into a null answer, and the base ItemSource defaults raise an error.
 */
#include "platform/model/api_item_source.hpp"

#include <algorithm>
#include <cctype>
#include <memory>
#include <utility>

#include "core/errors.hpp"
#include "platform/api_client.hpp"

namespace q::model {
namespace {

// The service's text for a path that leads nowhere (answered with 404).
constexpr const char* kUnresolved = "Could not resolve path";

// Coroutine state lives in parameters (see the GCC 12 rules in the
// architecture notes): the client call is made first, then awaited.
Task<Json> uploadReplacing(ApiClient* client, std::string itemId, FormData form) {
  Task<Json> request = client->uploadItemFile(std::move(itemId), std::move(form));
  Json answer = co_await std::move(request);
  co_return answer;
}

// Only an ApiError whose message equals kUnresolved exactly becomes a null Json; any other
// ApiError and any other exception type reach the awaiting caller. isPublic picks the public or
// the authenticated resolve endpoint.
Task<Json> resolveOrNull(ApiClient* client, std::string itemId, std::string path, bool isPublic) {
  try {
    Json answer;
    if (isPublic) {
      Task<Json> request = client->publicResolveRelativeItem(std::move(itemId), std::move(path));
      answer = co_await std::move(request);
    } else {
      Task<Json> request = client->resolveRelativeItem(std::move(itemId), std::move(path));
      answer = co_await std::move(request);
    }
    co_return answer;
  } catch (const ApiError& e) {
    if (e.message() != kUnresolved) throw;
  }
  co_return Json();
}

struct FileLoad {
  std::string itemId;
  FileRequest request;
};

// The shared FileLoad keeps the references id and lod valid across each co_await. The first
// successful attempt returns. If both fail, the public attempt's error is rethrown, because that
// attempt always runs and always runs last.
Task<ItemFile> downloadFile(ApiClient* client, std::shared_ptr<FileLoad> load) {
  ExecuteOptions options;
  // The client's callback also reports two byte counts; the wrapper forwards only the percentage.
  if (load->request.progress) {
    options.progressCallback = [progress = load->request.progress](int percent, std::uint64_t, std::uint64_t) {
      progress(percent);
    };
  }
  const std::string& id = load->itemId;
  const std::optional<int>& lod = load->request.lodIndex;
  std::exception_ptr failure;
  for (bool isPublic : {false, true}) {
    if (!isPublic && client->usePublicApi()) continue;
    try {
      // With a level of detail set, both attempts fetch the item's "lod" attachment instead, e.g.
      // lodIndex 2 becomes downloadAttachment(id, "lod", "2", 0, isPublic, options).
      Task<BinaryResult> request =
          lod ? client->downloadAttachment(id, "lod", std::to_string(*lod), 0, isPublic, options)
              : (isPublic ? client->publicDownloadItem(id, options) : client->downloadItem(id, options));
      BinaryResult r = co_await std::move(request);
      co_return ItemFile{std::make_shared<const std::string>(std::move(r.blob)), std::move(r.hash),
                         std::move(r.itemName), std::move(r.itemType), std::move(r.mimeType)};
    } catch (...) {
      failure = std::current_exception();
    }
  }
  std::rethrow_exception(failure);
}

// Makes a single attempt: the request's isPublic flag picks the endpoint, any failure reaches the
// caller unchanged and no progress is reported.
Task<FileBytes> downloadAttachment(ApiClient* client, std::shared_ptr<AttachmentRequest> request) {
  Task<BinaryResult> download = client->downloadAttachment(request->itemId, request->name, request->queryParam,
                                                           request->index, request->isPublic);
  BinaryResult r = co_await std::move(download);
  co_return std::make_shared<const std::string>(std::move(r.blob));
}

// The co_return is never reached; it only makes this a coroutine, so the throw runs inside the
// coroutine body and goes to the Task's promise.
Task<ItemFile> noFile(std::string itemId) {
  throw RuntimeException("This item source has no file of item " + itemId);
  co_return ItemFile{};
}

Task<FileBytes> noAttachment(std::string itemId, std::string name) {
  throw RuntimeException("This item source has no attachment " + name + " of item " + itemId);
  co_return nullptr;
}

}  // namespace

// Defaults for sources without files (declared in item_source.hpp).
Task<ItemFile> ItemSource::loadFile(std::string itemId, FileRequest) { return noFile(std::move(itemId)); }

Task<FileBytes> ItemSource::loadAttachment(AttachmentRequest request) {
  return noAttachment(std::move(request.itemId), std::move(request.name));
}

// Packs the item id and the request into one shared FileLoad, which the download coroutine holds
// for its whole run.
Task<ItemFile> ApiItemSource::loadFile(std::string itemId, FileRequest request) {
  return downloadFile(&client_, std::make_shared<FileLoad>(FileLoad{std::move(itemId), std::move(request)}));
}

Task<FileBytes> ApiItemSource::loadAttachment(AttachmentRequest request) {
  return downloadAttachment(&client_, std::make_shared<AttachmentRequest>(std::move(request)));
}

// Also asks for attachment information, which aggregate below does not request.
Task<Json> ApiItemSource::aggregateRecursive(std::string id) {
  AggregateFlags flags;
  flags.withAttachmentInfo = true;
  flags.noFields = true;
  return client_.getItemAggregatedRecursive(std::move(id), flags);
}

Task<Json> ApiItemSource::aggregate(std::string id) {
  AggregateFlags flags;
  flags.noFields = true;
  return client_.getItemAggregated(std::move(id), flags);
}

Task<Json> ApiItemSource::publicRecursive(std::string id) { return client_.getItemPublicRecursive(std::move(id)); }

Task<Json> ApiItemSource::updateItem(Json changes) { return client_.updateItem(std::move(changes)); }

Task<Json> ApiItemSource::updateItemText(std::string changes) { return client_.updateItemText(std::move(changes)); }

// The MIME type is derived before fileName is moved into the form; in the other order the lookup
// would read a moved-from name.
Task<Json> ApiItemSource::uploadFile(std::string itemId, std::string fileName, std::string bytes) {
  FormData form;
  form.mimeType = mimeTypeFor(fileName);
  form.fileName = std::move(fileName);
  form.bytes = std::move(bytes);
  return uploadReplacing(&client_, std::move(itemId), std::move(form));
}

Task<Json> ApiItemSource::resolvePath(std::string itemId, std::string path, bool isPublic) {
  return resolveOrNull(&client_, std::move(itemId), std::move(path), isPublic);
}

// Lowercases the text after the last dot and looks it up. For example, "Scene.GLB" gives
// "model/gltf-binary", while "a.tar.gz" checks only "gz" and falls back to
// application/octet-stream. Names with no dot or ending in a dot fall back the same way.
std::string ApiItemSource::mimeTypeFor(const std::string& fileName) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {"json", "application/json"}, {"txt", "text/plain"},        {"lua", "text/x-lua"},
      {"js", "text/javascript"},    {"png", "image/png"},         {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},       {"webp", "image/webp"},       {"avif", "image/avif"},
      {"hdr", "image/vnd.radiance"}, {"glb", "model/gltf-binary"}, {"gltf", "model/gltf+json"},
      {"wav", "audio/wav"},         {"mp3", "audio/mpeg"},        {"ogg", "audio/ogg"},
      {"ttf", "font/ttf"},          {"otf", "font/otf"}};
  auto dot = fileName.rfind('.');
  if (dot == std::string::npos) return "application/octet-stream";
  std::string ext = fileName.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (auto& [e, type] : kTypes)
    if (ext == e) return type;
  return "application/octet-stream";
}

}  // namespace q::model
