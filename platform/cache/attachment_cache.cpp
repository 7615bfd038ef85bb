#include "platform/cache/attachment_cache.hpp"

#include "core/errors.hpp"
#include "core/log.hpp"
#include "platform/api_client.hpp"

namespace q::cache {

AttachmentCache::AttachmentCache(ApiClient& api) : api_(api) {}
AttachmentCache::~AttachmentCache() { *alive_ = false; }

std::string AttachmentCache::keyFor(const std::string& id, const std::string& name,
                                    const std::optional<std::string>& queryParam, const std::optional<int>& index) {
  std::string key = id + "_" + name + "_" + queryParam.value_or("");
  if (index) key += "_" + std::to_string(*index);
  return key;
}

Task<void> AttachmentCache::fetch(ApiClient* api, std::shared_ptr<bool> alive, AttachmentCache* self,
                                  std::string key, std::string id, std::string name,
                                  std::optional<std::string> queryParam, std::optional<int> index, bool isPublic,
                                  Pending<Bytes> result) {
  Bytes bytes;
  try {
    BinaryResult r = co_await api->downloadAttachment(id, name, queryParam, index, isPublic);
    bytes = std::make_shared<const std::string>(std::move(r.blob));
  } catch (...) {
    if (*alive) log::warn("Could not download attachment " + key + ": " + describeException(std::current_exception()));
  }
  if (*alive && !bytes) {
    // Only forget the entry this download belongs to (it may have been
    // invalidated and requested anew meanwhile).
    auto it = self->entries_.find(key);
    if (it != self->entries_.end() && it->second.sameAs(result)) self->entries_.erase(it);
  }
  result.resolve(bytes);
}

Task<Bytes> AttachmentCache::get(std::string id, std::string name, std::optional<std::string> queryParam,
                                 std::optional<int> index, bool isPublic) {
  std::string key = keyFor(id, name, queryParam, index);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    Pending<Bytes> pending;
    entries_.emplace(key, pending);
    spawn(api_.executor(), fetch(&api_, alive_, this, key, id, name, queryParam, index, isPublic, pending));
    co_return co_await pending.wait();
  }
  Pending<Bytes> pending = it->second;
  co_return co_await pending.wait();
}

void AttachmentCache::invalidateAttachment(const std::string& id, const std::string& name,
                                           const std::optional<std::string>& queryParam,
                                           const std::optional<int>& index) {
  std::string prefix = id + "_" + name;
  if (queryParam) prefix += "_" + *queryParam;
  std::string suffix = index ? "_" + std::to_string(*index) : std::string();
  for (auto it = entries_.begin(); it != entries_.end();) {
    const std::string& k = it->first;
    bool match = k.rfind(prefix, 0) == 0 &&
                 (suffix.empty() || (k.size() >= suffix.size() && k.compare(k.size() - suffix.size(), suffix.size(),
                                                                             suffix) == 0));
    it = match ? entries_.erase(it) : std::next(it);
  }
}

}  // namespace q::cache
