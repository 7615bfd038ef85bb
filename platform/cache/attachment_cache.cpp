#include "platform/cache/attachment_cache.hpp"

#include "core/errors.hpp"
#include "core/log.hpp"
#include "platform/api_client.hpp"

namespace q::cache {

AttachmentCache::AttachmentCache(ApiClient& api) : api_(api) {
  api_.setAttachmentDropHook([this](const std::string& id, const std::string& name,
                                    const std::optional<std::string>& queryParam, const std::optional<int>& index) {
    invalidateAttachment(id, name, queryParam, index);
  });
}
AttachmentCache::~AttachmentCache() {
  *alive_ = false;
  api_.setAttachmentDropHook(nullptr);
}

std::string AttachmentCache::keyFor(const std::string& id, const std::string& name,
                                    const std::optional<std::string>& queryParam, const std::optional<int>& index) {
  std::string key = id + "_" + name + "_" + queryParam.value_or("");
  if (index) key += "_" + std::to_string(*index);
  return key;
}

struct AttachmentCache::Request {
  std::string key, id, name;
  std::optional<std::string> queryParam;
  std::optional<int> index;
  bool isPublic = false;
  Pending<Bytes> result;
};

Task<void> AttachmentCache::fetch(AttachmentCache* self, std::shared_ptr<bool> alive, std::shared_ptr<Request> req) {
  Bytes bytes;
  try {
    auto request = self->api_.downloadAttachment(req->id, req->name, req->queryParam, req->index, req->isPublic);
    BinaryResult r = co_await std::move(request);
    bytes = std::make_shared<const std::string>(std::move(r.blob));
  } catch (...) {
    if (*alive)
      log::warn("Could not download attachment " + req->key + ": " + describeException(std::current_exception()));
  }
  if (*alive && !bytes) {
    // Only forget the entry this download belongs to (it may have been
    // invalidated and requested anew meanwhile).
    auto it = self->entries_.find(req->key);
    if (it != self->entries_.end() && it->second.sameAs(req->result)) self->entries_.erase(it);
  }
  req->result.resolve(bytes);
}

Task<Bytes> AttachmentCache::waitFor(std::shared_ptr<Pending<Bytes>> pending) {
  auto wait = pending->wait();
  co_return co_await std::move(wait);
}

Task<Bytes> AttachmentCache::get(std::string id, std::string name, std::optional<std::string> queryParam,
                                 std::optional<int> index, bool isPublic) {
  std::string key = keyFor(id, name, queryParam, index);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    auto req = std::make_shared<Request>(
        Request{key, std::move(id), std::move(name), std::move(queryParam), index, isPublic, Pending<Bytes>()});
    it = entries_.emplace(key, req->result).first;
    spawn(api_.executor(), fetch(this, alive_, req));
  }
  return waitFor(std::make_shared<Pending<Bytes>>(it->second));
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
