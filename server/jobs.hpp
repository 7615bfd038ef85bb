// What the job runner shares with the starter games: building a package
// from stored records, and where the player runtime is found.
#pragma once
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "server/blob_store.hpp"
#include "server/platform_service.hpp"

namespace q::server {

struct PackageSource {
  std::string root;          // id of the main item
  std::vector<Json> items;   // stored item records
  std::vector<Json> folders; // stored folder records
};

// The package file of the records; item files and attachments are read
// from the blob store. check runs before each item (to stop early).
std::string buildPackage(const PackageSource& source, BlobStore& blobs, const std::function<void()>& check = {});

// The quillora-player the executable export ships: the configured one, or
// the one next to this program.
std::filesystem::path playerRuntime(const ServiceConfig& config);

}  // namespace q::server
