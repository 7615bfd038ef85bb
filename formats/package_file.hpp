// The package file: a published game or asset in one file, readable
// without the platform's item store.
//
//   0        8 bytes  magic and format version (kPackageMagic; readers skip it)
//   8        4 bytes  N, signed 32-bit little-endian
//   12       N bytes  header, JSON {root, metadataSize, foldersSize}
//   12 + N   rest     gzip body: metadata JSON (local id -> item record),
//                     folders JSON (folder id -> {_id, parent, name}), then
//                     the file data that items and attachments address with
//                     packageFileOffset and filesize
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/json.hpp"

namespace q::formats {

inline constexpr std::string_view kPackageMimeType = "application/vnd.tessel.package";
// "QPKG" and format version 1 (uint32 little-endian).
inline constexpr std::string_view kPackageMagic{"QPKG\x01\x00\x00\x00", 8};

// Every fault of a package file; what() starts with "package: ".
class PackageError : public std::runtime_error {
 public:
  explicit PackageError(const std::string& why) : std::runtime_error("package: " + why) {}
};

struct PackageReadLimits {
  std::size_t maxHeaderBytes = 1 << 20;
  // The decompressed body; a small file may claim to inflate to anything.
  std::size_t maxBodyBytes = std::size_t{2} << 30;
};

// Where a file's bytes lie in PackageContents::body.
struct PackageSlice {
  std::size_t offset = 0;
  std::size_t size = 0;
};

struct PackageContents {
  std::string root;   // id of the root item
  Json items;         // id -> item record, as stored
  Json folders;       // folder id -> folder record
  std::string body;   // the decompressed body; files are slices of it
  // Item files under the item id, attachments under their attachment id
  // (packageAttachmentId).
  std::unordered_map<std::string, PackageSlice> files;

  std::string_view fileBytes(const PackageSlice& s) const { return std::string_view(body).substr(s.offset, s.size); }
  // nullptr when the id has no file.
  const PackageSlice* file(const std::string& id) const {
    auto it = files.find(id);
    return it == files.end() ? nullptr : &it->second;
  }
};

// item id + "_" + name, then "_" + queryParam and "_" + index when present.
std::string packageAttachmentId(std::string_view itemId, const Json& attachment);

// Reads a package from its bytes. Every size and offset is checked against
// the data: a damaged or truncated file throws PackageError, never reads
// outside the input or inflates past limits.maxBodyBytes.
PackageContents readPackage(std::string_view bytes, const PackageReadLimits& limits = {});

// Gives every id the base the reader of a package uses: items become
// base + "/" + id (as do link targets and the root), folders base + ":" + id
// (the items' folder._id, the folders' _id and parent). Files follow their
// items.
void rebasePackageIds(PackageContents& contents, std::string_view base);

// Builds a package. File data is added first (addFile answers the offset to
// store in the record; the same bytes under the same non-empty hash are
// stored once), then the records, then finish() writes the file.
class PackageWriter {
 public:
  std::uint64_t addFile(std::string_view bytes, std::string_view hash = {});
  void setRoot(std::string root) { root_ = std::move(root); }
  Json& items() { return items_; }
  Json& folders() { return folders_; }
  // zlib level 1..9; 6 is zlib's own default.
  std::string finish(int level = 6) const;
  std::size_t dataSize() const { return data_.size(); }

 private:
  std::string root_;
  Json items_ = Json::object();
  Json folders_ = Json::object();
  std::string data_;
  std::map<std::string, std::uint64_t, std::less<>> byHash_;
};

}  // namespace q::formats
