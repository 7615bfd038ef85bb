/*
 * Keeps package items, folders and files in process-wide maps guarded by one mutex. Each entry is
 * held as a shared pointer to a const value, so readers share it without copying, and a put under
 * an existing id or key replaces the entry. attachment() picks a record from the item's
 * "attachments" list, then fetches the bytes from the file map under attachmentKey of that record,
 * so files must be put under that key. resolve() walks folder records by their "parent" and "name"
 * fields, starting from the item's folder, then looks for an item named by the last path segment.
 */
#include "platform/package_cache.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

namespace q {

namespace {

// A query parameter as a number for the nearness rule: absent or not a
// number counts as 0.
double paramValue(const std::optional<std::string>& p) {
  // "undefined" stands for a missing parameter, as in attachment paths.
  if (!p || p->empty() || *p == "undefined") return 0;
  char* end = nullptr;
  double v = std::strtod(p->c_str(), &end);
  // Anything that is not wholly a finite number counts as 0. For example, "2.5x" or "1e400" both
  // give 0.
  return end && *end == '\0' && std::isfinite(v) ? v : 0;
}

std::optional<std::string> textOf(const Json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  // A number stored in the record is turned into its JSON text, so it can be compared and used in
  // a key.
  if (it->is_number()) return it->dump();
  return std::nullopt;
}

std::optional<int> indexOf(const Json& record) {
  auto it = record.find("index");
  if (it == record.end() || !it->is_number_integer()) return std::nullopt;
  return static_cast<int>(it->get<std::int64_t>());
}

std::string folderOf(const Json& item) {
  auto f = item.find("folder");
  if (f == item.end()) return {};
  if (f->is_string()) return f->get<std::string>();
  // A folder given as an object is identified by its "_id".
  return jsonString(*f, "_id");
}

}  // namespace

PackageCache& PackageCache::instance() {
  static PackageCache cache;
  return cache;
}

std::string PackageCache::attachmentKey(const std::string& itemId, const std::string& name,
                                        const std::optional<std::string>& queryParam, const std::optional<int>& index) {
  std::string key = itemId + "_" + name;
  if (queryParam) key += "_" + *queryParam;
  if (index) key += "_" + std::to_string(*index);
  return key;
}

void PackageCache::putItem(const std::string& id, Json record) {
  std::lock_guard l(m_);
  items_[id] = std::make_shared<const Json>(std::move(record));
}
void PackageCache::putFolder(const std::string& id, Json record) {
  std::lock_guard l(m_);
  folders_[id] = std::make_shared<const Json>(std::move(record));
}
void PackageCache::putFile(const std::string& key, PackageFile file) {
  std::lock_guard l(m_);
  files_[key] = std::make_shared<const PackageFile>(std::move(file));
}
std::shared_ptr<const Json> PackageCache::item(const std::string& id) const {
  std::lock_guard l(m_);
  auto it = items_.find(id);
  return it == items_.end() ? nullptr : it->second;
}
std::shared_ptr<const Json> PackageCache::folder(const std::string& id) const {
  std::lock_guard l(m_);
  auto it = folders_.find(id);
  return it == folders_.end() ? nullptr : it->second;
}
std::shared_ptr<const PackageFile> PackageCache::file(const std::string& key) const {
  std::lock_guard l(m_);
  auto it = files_.find(key);
  return it == files_.end() ? nullptr : it->second;
}

std::shared_ptr<const PackageFile> PackageCache::attachment(const std::string& itemId, const std::string& name,
                                                            const std::optional<std::string>& queryParam,
                                                            const std::optional<int>& index) const {
  auto record = item(itemId);
  if (!record) return nullptr;
  auto list = record->find("attachments");
  if (list == record->end() || !list->is_array()) return nullptr;
  // The nearest one wins. If the request is "3" and the attachments carry "2" and "4", both are 1
  // away; the strict < keeps the first of the two.
  const double wanted = paramValue(queryParam);
  const Json* best = nullptr;
  double bestDistance = std::numeric_limits<double>::infinity();
  for (const auto& a : *list) {
    if (!a.is_object() || jsonString(a, "name") != name) continue;
    // A record without an index counts as index 0, so a request for index 0 also matches it.
    if (index && indexOf(a).value_or(0) != *index) continue;
    double d = std::fabs(paramValue(textOf(a, "queryParam")) - wanted);
    if (d < bestDistance) {
      bestDistance = d;
      best = &a;
    }
  }
  if (!best) return nullptr;
  // The key is built from the chosen record, not from the request. A record without an index gives
  // a key without an index suffix, even when index 0 was asked for.
  return file(attachmentKey(itemId, name, textOf(*best, "queryParam"), indexOf(*best)));
}

std::optional<Json> PackageCache::resolve(const std::string& itemId, const std::string& path) const {
  // item() takes the mutex itself, so it is called before the lock below is taken.
  auto record = item(itemId);
  if (!record) return std::nullopt;
  std::vector<std::string> parts;
  std::size_t pos = 0;
  // Splits on '/' and drops empty and "." segments. For example, "./tex/../a.png" gives ["tex",
  // "..", "a.png"], and a trailing slash adds nothing.
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    std::string part = path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  if (parts.empty()) return Json(nullptr);
  std::lock_guard l(m_);
  std::string folder = folderOf(*record);
  // Every segment but the last names a folder. ".." moves to the folder's "parent", and fails when
  // the current folder is not known. Otherwise the child with that name is taken; if several
  // match, the last in id order wins.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] == "..") {
      auto f = folders_.find(folder);
      if (f == folders_.end()) return Json(nullptr);
      // A folder without a "parent" gives the empty folder, which is the folder of items that have
      // none.
      folder = jsonString(*f->second, "parent");
      continue;
    }
    std::string next;
    for (const auto& [id, f] : folders_)
      if (jsonString(*f, "parent") == folder && jsonString(*f, "name") == parts[i]) next = id;
    if (next.empty()) return Json(nullptr);
    folder = next;
  }
  for (const auto& [id, it] : items_) {
    // The root is kept under the base as well; the answer is its own id.
    if (jsonString(*it, "_id") != id) continue;
    if (folderOf(*it) == folder && jsonString(*it, "name") == parts.back()) return Json(id);
  }
  return Json(nullptr);
}

void PackageCache::clear() {
  std::lock_guard l(m_);
  items_.clear();
  folders_.clear();
  files_.clear();
}

}  // namespace q
