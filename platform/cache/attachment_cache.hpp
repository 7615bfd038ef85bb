// AttachmentCache: downloaded attachments held in memory for the session,
// keyed by "{id}_{name}_{queryParam}" plus "_{index}" when an index is
// given. Concurrent requests for one key share one download. A failed
// download answers null and is forgotten, so a later request tries again.
#pragma once
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/pending.hpp"
#include "core/task.hpp"

namespace q {
class ApiClient;
}

namespace q::cache {

using Bytes = std::shared_ptr<const std::string>;

class AttachmentCache {
 public:
  explicit AttachmentCache(ApiClient& api);
  ~AttachmentCache();

  static std::string keyFor(const std::string& id, const std::string& name,
                            const std::optional<std::string>& queryParam, const std::optional<int>& index);

  Task<Bytes> get(std::string id, std::string name, std::optional<std::string> queryParam,
                  std::optional<int> index, bool isPublic = false);
  void invalidateAttachment(const std::string& id, const std::string& name,
                            const std::optional<std::string>& queryParam, const std::optional<int>& index);
  std::size_t size() const { return entries_.size(); }
  void clear() { entries_.clear(); }

 private:
  struct Request;
  // Coroutines take only pointers (see ItemCache).
  static Task<void> fetch(AttachmentCache* self, std::shared_ptr<bool> alive, std::shared_ptr<Request> req);
  static Task<Bytes> waitFor(std::shared_ptr<Pending<Bytes>> pending);
  ApiClient& api_;
  std::map<std::string, Pending<Bytes>> entries_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace q::cache
