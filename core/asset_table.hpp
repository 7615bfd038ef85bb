// The table of files compiled into a program (front-end resources, built-in
// Lua modules). Entries are stored brotli-compressed and decompressed on
// each lookup; a path that is not in the table answers the entry record
// "/index.html", so a route path ("/login", "/<item id>") resolves.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace q {

struct AssetRecord {
  const char* path;          // absolute, "/fonts/Inter-Regular.otf"
  std::uint32_t offset;      // into the blob
  std::uint32_t storedSize;  // compressed bytes
  std::uint32_t size;        // decompressed bytes
};

struct Asset {
  std::string path;
  std::string contentType;
  std::string data;
};

class AssetTable {
 public:
  AssetTable(std::span<const AssetRecord> records, const unsigned char* blob);

  // The program's own table (resources/ and the built-in Lua modules).
  // Defined by the generated assets library; programs that link it get it.
  static const AssetTable& embedded();

  bool contains(std::string_view path) const;
  // Exactly this path, or nullopt.
  std::optional<Asset> find(std::string_view path) const;
  // This path, or the entry record when it is not in the table. Throws when
  // the table has no entry record either, or when an entry is corrupt.
  Asset serve(std::string_view path) const;
  std::vector<std::string> paths() const;
  std::size_t size() const { return records_.size(); }

  static std::string contentTypeFor(std::string_view path);

 private:
  const AssetRecord* lookup(std::string_view path) const;
  std::span<const AssetRecord> records_;
  const unsigned char* blob_;
};

// Brotli helpers, shared with the build tool that fills the table.
std::string brotliCompress(std::string_view data, int quality = 11);
// Throws std::runtime_error when the data is not a valid stream of that size.
std::string brotliDecompress(std::string_view data, std::size_t expectedSize);

}  // namespace q
