#include "platform/model/api_item_source.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include "core/errors.hpp"
#include "platform/api_client.hpp"

namespace q::model {
namespace {

// The service's text for a path that leads nowhere (answered with 404).
constexpr const char* kUnresolved = "Could not resolve path";

// Coroutine state lives in parameters (see the GCC 12 rules in the
// architecture notes): the client call is made first, then awaited.
Task<void> uploadAndForget(ApiClient* client, std::string itemId, FormData form) {
  Task<Json> request = client->uploadItemFile(std::move(itemId), std::move(form));
  co_await std::move(request);
}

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

}  // namespace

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

Task<void> ApiItemSource::uploadFile(std::string itemId, std::string fileName, std::string bytes) {
  FormData form;
  form.mimeType = mimeTypeFor(fileName);
  form.fileName = std::move(fileName);
  form.bytes = std::move(bytes);
  return uploadAndForget(&client_, std::move(itemId), std::move(form));
}

Task<Json> ApiItemSource::resolvePath(std::string itemId, std::string path, bool isPublic) {
  return resolveOrNull(&client_, std::move(itemId), std::move(path), isPublic);
}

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
