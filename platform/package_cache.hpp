// PackageCache: the contents of package files read in this process (items,
// folders, files and attachments), in memory, process-wide. While an item,
// file or attachment is here, the ApiClient's item queries, hash queries,
// downloads and relative-path resolution answer from it without a request:
// package ids ("B/id", "B:folder") exist nowhere on the platform.
// Thread-safe; entries are shared, never copied out.
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace q {

struct PackageFile {
  std::string blob;
  std::string hash;
  std::string itemName;
  std::string itemType;
  std::string mimeType;
};

class PackageCache {
 public:
  static PackageCache& instance();

  void putItem(const std::string& id, Json record);
  void putFolder(const std::string& id, Json record);
  void putFile(const std::string& key, PackageFile file);
  std::shared_ptr<const Json> item(const std::string& id) const;
  std::shared_ptr<const Json> folder(const std::string& id) const;
  // An item's file by item id, or an attachment by its key.
  std::shared_ptr<const PackageFile> file(const std::string& key) const;
  // The attachment of the item with that name (and that index when given)
  // whose query parameter is nearest the requested one (absent counts as
  // 0; the first of equally near ones wins). Null when the item is not here.
  std::shared_ptr<const PackageFile> attachment(const std::string& itemId, const std::string& name,
                                                const std::optional<std::string>& queryParam,
                                                const std::optional<int>& index) const;
  // The id of the item at `path` relative to the item's folder ("." stays,
  // ".." goes up, the last segment names an item); nothing when the item is
  // not here, null Json when the path leads nowhere inside the package.
  std::optional<Json> resolve(const std::string& itemId, const std::string& path) const;
  bool hasItem(const std::string& id) const { return item(id) != nullptr; }
  void clear();

  // item id "_" name, then "_" query parameter and "_" index when present.
  static std::string attachmentKey(const std::string& itemId, const std::string& name,
                                   const std::optional<std::string>& queryParam, const std::optional<int>& index);

 private:
  mutable std::mutex m_;
  std::map<std::string, std::shared_ptr<const Json>> items_, folders_;
  std::map<std::string, std::shared_ptr<const PackageFile>> files_;
};

}  // namespace q
