// Writes zip files for the export jobs (libzip, deflate). Entry paths are
// built from item and folder names, which users choose: every segment goes
// through safeZipSegment, so no entry can name a place outside the folder
// it is unpacked into.
#pragma once
#include <deque>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>

struct zip;

namespace q::server {

// A name as one path segment: '/', '\\', ':' and control characters become
// '_'; "", "." and ".." become "_".
std::string safeZipSegment(std::string_view name);

class ZipWriter {
 public:
  // Creates (or truncates) the file; throws std::runtime_error on failure.
  explicit ZipWriter(const std::filesystem::path& file);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // path: segments joined with '/', each already safe. A path used before
  // gets " (n)" before its extension. Answers the path used.
  std::string addFile(const std::string& path, const std::filesystem::path& source, bool executable = false);
  std::string addBytes(const std::string& path, std::string bytes, bool executable = false);
  // Writes everything out; throws on failure.
  void close();

 private:
  std::string uniquePath(const std::string& path);
  void finishEntry(long long index, const std::string& path, bool executable);

  ::zip* zip_ = nullptr;
  std::deque<std::string> buffers_;  // libzip reads them at close()
  std::unordered_set<std::string> used_;
};

}  // namespace q::server
