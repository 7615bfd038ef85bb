// Reading package files on the client: the bytes are parsed by
// formats/package_file, every id is given the base B (items "B/id",
// folders "B:id"), and the contents go into the process-wide PackageCache,
// from which the ApiClient answers queries and downloads for them. The
// item lists answered here are what the item repository's package hooks
// take: the root entry first.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/task.hpp"

namespace q {
class ApiClient;

// Where a load is: phase ("Loading", "Loading from cache", "Loading from
// cloud", "Unpacking"), percent, and for downloads the bytes.
using PackageProgressFn =
    std::function<void(const std::string& phase, double percent, std::uint64_t total, std::uint64_t loaded)>;

struct ReadPackage {
  std::string rootId;  // B + "/" + the header's root
  Json items;          // every item record (rebased), the root entry first
};

// Parses a package with base `base` and fills the PackageCache (the root
// item under the base too, its links resolved with copies of their
// targets). Throws RuntimeException naming what is wrong with the bytes.
ReadPackage readPackageIntoCache(std::string_view bytes, const std::string& base);

// The bytes of a package file: `file://` URLs and plain paths are read from
// the disk, other URLs downloaded (phase "Loading" with percent and bytes).
Task<std::string> fetchPackageFile(ApiClient& api, std::string url, PackageProgressFn progress = {});

// The items of a package file as ItemRepo::loadPackage takes them: the
// read-only root item {_id "root", name "Root package", type "Package",
// packageContent = the root entry's id}, then the package's items (base
// "root").
Task<Json> loadPackageFileItems(ApiClient& api, std::string url, PackageProgressFn progress = {});

}  // namespace q
