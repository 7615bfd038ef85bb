/*
 * Turns package bytes into PackageCache entries and item lists. readPackageIntoCache parses and
 * rebases the bytes, then stores each record item, its own file and its attachment files, and the
 * folders in the process-wide cache. It also stores the root a second time under the base id, with
 * its links expanded by resolveLinks. fetchPackageFile gets the bytes either from disk or by
 * download through ApiClient. loadPackageFileItems chains the two with base "root" and puts a
 * made-up root entry in front.
 */
#include "platform/jobs/package_reader.hpp"

#include <fstream>
#include <set>
#include <sstream>

#include "core/errors.hpp"
#include "core/log.hpp"
#include "formats/package_file.hpp"
#include "platform/api_client.hpp"
#include "platform/package_cache.hpp"

namespace q {

namespace {

// Strings come back as they are and numbers through dump(), so a numeric queryParam 3 still keys
// as "3". Null, missing, bool, array and record values give nullopt.
std::optional<std::string> textOf(const Json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number()) return it->dump();
  return std::nullopt;
}

// Each link gets `item`, a copy of its target with its own links resolved
// the same way; a target already on the path is not expanded again, so a
// cycle ends.
Json resolveLinks(const Json& record, const Json& items, std::set<std::string>& path) {
  // Only this copy gets "item" fields, so the cache's own records and `items` stay unexpanded.
  Json out = record;
  auto links = out.find("links");
  if (links == out.end() || !links->is_array()) return out;
  for (auto& link : *links) {
    if (!link.is_object()) continue;
    std::string to = jsonString(link, "to");
    auto target = items.find(to);
    // `path` holds only the ancestors of the current link, because each target is erased again
    // after its recursion. A target reached by two separate branches is expanded in both, while a
    // link back to an ancestor is left without "item". Example: root links to A and A links back
    // to root; A's copy is expanded, but its root link is not.
    if (to.empty() || target == items.end() || !target->is_object() || path.count(to)) continue;
    path.insert(to);
    link["item"] = resolveLinks(*target, items, path);
    path.erase(to);
  }
  return out;
}

bool isFileUrl(const std::string& url) { return url.rfind("file://", 0) == 0; }
bool isRemoteUrl(const std::string& url) {
  return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0 || url.rfind("blob:", 0) == 0;
}

// "file:///a/b%20c" -> "/a/b c".
std::string filePath(const std::string& url) {
  std::string rest = url.substr(7);
  // Cutting 9 characters keeps the slash: "localhost/a/b" becomes "/a/b".
  if (rest.rfind("localhost/", 0) == 0) rest = rest.substr(9);
  std::string out;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    // A '%' not followed by two hex digits is copied as is. "%20" becomes 2*16+0 = 32, a space,
    // and hex digits may be upper or lower case.
    if (rest[i] == '%' && i + 2 < rest.size() && hex(rest[i + 1]) >= 0 && hex(rest[i + 2]) >= 0) {
      out += static_cast<char>(hex(rest[i + 1]) * 16 + hex(rest[i + 2]));
      i += 2;
    } else {
      out += rest[i];
    }
  }
  return out;
}

}  // namespace

ReadPackage readPackageIntoCache(std::string_view bytes, const std::string& base) {
  formats::PackageContents contents;
  // Both catch clauses give the same "Cannot read the package:" prefix, so callers see one kind of
  // error whatever the parser throws.
  try {
    contents = formats::readPackage(bytes);
    formats::rebasePackageIds(contents, base);
  } catch (const formats::PackageError& e) {
    throw RuntimeException(std::string("Cannot read the package: ") + e.what());
  } catch (const std::exception& e) {
    throw RuntimeException(std::string("Cannot read the package: ") + e.what());
  }
  // These checks run before any cache write, so a package without a record root adds nothing to
  // the cache.
  if (!contents.items.is_object()) throw RuntimeException("Cannot read the package: its items are not a record");
  auto rootIt = contents.items.find(contents.root);
  if (rootIt == contents.items.end() || !rootIt->is_object())
    throw RuntimeException("Cannot read the package: the root item " + contents.root + " is missing");

  PackageCache& cache = PackageCache::instance();
  for (auto it = contents.items.begin(); it != contents.items.end(); ++it) {
    if (!it->is_object()) continue;
    const std::string& id = it.key();
    const Json& item = *it;
    // An item's own file is stored under the item id, with hash, name and types taken from the
    // item record.
    if (const auto* slice = contents.file(id)) {
      cache.putFile(id, PackageFile{std::string(contents.fileBytes(*slice)), jsonString(item, "hash"),
                                    jsonString(item, "name"), jsonString(item, "type"), jsonString(item, "mimeType")});
    }
    auto atts = item.find("attachments");
    if (atts != item.end() && atts->is_array()) {
      for (const auto& a : *atts) {
        if (!a.is_object()) continue;
        std::optional<int> index;
        if (auto i = a.find("index"); i != a.end() && i->is_number_integer()) index = i->get<int>();
        // The bytes are looked up first under the package's attachment id, then under the cache
        // key itself. An attachment found under neither is skipped, and the stored name is the
        // owning item's name.
        std::string key = PackageCache::attachmentKey(id, jsonString(a, "name"), textOf(a, "queryParam"), index);
        const auto* slice = contents.file(formats::packageAttachmentId(id, a));
        if (!slice) slice = contents.file(key);
        if (!slice) continue;
        cache.putFile(key, PackageFile{std::string(contents.fileBytes(*slice)), jsonString(a, "hash"),
                                       jsonString(item, "name"), jsonString(a, "type"), jsonString(a, "mimeType")});
      }
    }
    // The record is stored with its links as they are; only the copy under `base` gets resolved
    // links.
    cache.putItem(id, item);
  }
  if (contents.folders.is_object())
    for (auto it = contents.folders.begin(); it != contents.folders.end(); ++it) cache.putFolder(it.key(), *it);
  // Seeding the path with the root keeps links that lead back to the root from being expanded.
  std::set<std::string> path{contents.root};
  cache.putItem(base, resolveLinks(*rootIt, contents.items, path));

  ReadPackage read;
  read.rootId = contents.root;
  read.items = Json::array();
  // The root is copied, not moved, because the cache expansion above already read it. The other
  // items are then moved out of the local contents, which is not used afterwards.
  read.items.push_back(*rootIt);
  for (auto it = contents.items.begin(); it != contents.items.end(); ++it)
    if (it.key() != contents.root && it->is_object()) read.items.push_back(std::move(*it));
  return read;
}

Task<std::string> fetchPackageFile(ApiClient& api, std::string url, PackageProgressFn progress) {
  if (!isRemoteUrl(url)) {
    std::string path = isFileUrl(url) ? filePath(url) : url;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw RuntimeException("Cannot open the package file " + path);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) throw RuntimeException("Cannot read the package file " + path);
    std::string data = std::move(bytes).str();
    // A local read reports progress once, at 100 percent, with total and loaded both equal to the
    // file size.
    if (progress) progress("Loading", 100, data.size(), data.size());
    co_return data;
  }
  ExecuteOptions options;
  options.opName = "Loading package";
  if (progress)
    options.progressCallback = [progress](int percent, std::uint64_t loaded, std::uint64_t total) {
      progress("Loading", percent, total, loaded);
    };
  BinaryResult result = co_await api.downloadUrl(std::move(url), options);
  co_return std::move(result.blob);
}

Task<Json> loadPackageFileItems(ApiClient& api, std::string url, PackageProgressFn progress) {
  std::string bytes = co_await fetchPackageFile(api, std::move(url), progress);
  // The cache then holds the expanded package root under "root", the same id as the made-up entry
  // answered first.
  ReadPackage read = readPackageIntoCache(bytes, "root");
  Json root = {{"_id", "root"},   {"name", "Root package"},   {"type", "Package"},
               {"packageContent", read.rootId}, {"links", Json::array()}, {"attachments", Json::array()}};
  Json items = Json::array({std::move(root)});
  // The answer is ordered as the made-up root, then the package root, then the other items.
  for (auto& item : read.items) items.push_back(std::move(item));
  co_return items;
}

}  // namespace q
