// ThumbCache: item thumbnails per size, kept between runs (ThumbStore) and
// revalidated by the item's hash and update time: a record answers only
// while both match what the caller knows; otherwise the thumbnail is
// downloaded again (private, then public) and, when the caller gave a hash
// or a time, a new record with just this size replaces the old one.
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/task.hpp"
#include "platform/cache/thumb_store.hpp"

namespace q {
class ApiClient;
}

namespace q::cache {

using Bytes = std::shared_ptr<const std::string>;

inline constexpr const char* kThumbSizeMissingText = "Cannot retrieve item thumbnail from cache without knowing size!";

class ThumbCache {
 public:
  // An empty dir keeps nothing (every request downloads).
  ThumbCache(ApiClient& api, std::filesystem::path dir);
  ~ThumbCache();

  void init();
  // The thumbnail bytes, or null when none can be had. Throws
  // std::invalid_argument with kThumbSizeMissingText without a size.
  Task<Bytes> get(std::string itemId, std::optional<int> size, Json hash = nullptr, Json timestamp = nullptr);
  void clear();

 private:
  struct Request;
  // Coroutines take only pointers (see ItemCache).
  static Task<Bytes> getImpl(ThumbCache* self, std::shared_ptr<bool> alive, std::shared_ptr<Request> req);
  static Task<Bytes> downloadImpl(ThumbCache* self, std::shared_ptr<bool> alive, std::shared_ptr<Request> req);
  ApiClient& api_;
  std::filesystem::path dir_;
  std::unique_ptr<ThumbStore> store_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace q::cache
