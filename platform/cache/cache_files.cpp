/*
 * Maps ids to cache keys and keys to file names that stay inside the cache folder, and reads and
 * writes whole files. A write goes to a hidden, uniquely named temporary file beside the target,
 * is flushed with fsync and is then renamed over the target. Any failing step removes the
 * temporary file and answers the strerror text.
 */
#include "platform/cache/cache_files.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

namespace q::cache {

namespace fs = std::filesystem;

std::string cacheKey(std::string_view id) {
  std::string key(id);
  // Ids that differ only by "/" versus "_" share a key: "a/b" and "a_b" both give "a_b".
  for (char& c : key)
    if (c == '/') c = '_';
  return key;
}

std::string safeFileName(std::string_view key) {
  // A leading "." is refused, so "..", hidden names and the writer's ".name.tmp-…" files never
  // come straight from a key; "v1.bin" passes unchanged.
  bool safe = !key.empty() && key.size() <= 128 && key.front() != '.';
  for (char c : key) {
    if (!safe) break;
    safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  }
  if (safe) return std::string(key);
  static const int init = sodium_init();
  (void)init;
  unsigned char digest[16];
  // An unkeyed 16-byte BLAKE2b digest; the name becomes "h_" plus 32 hex digits.
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(key.data()), key.size(), nullptr, 0);
  char hex[sizeof digest * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return std::string("h_") + hex;
}

std::optional<std::string> writeFileAtomic(const fs::path& target, std::string_view bytes) {
  // The process id plus this counter keep concurrent writers to one target on distinct temporary
  // files.
  static std::atomic<unsigned> counter{0};
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  fs::path tmp = target.parent_path() /
                 ("." + target.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                  std::to_string(counter++));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::string(std::strerror(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    // EINTR is retried; a zero-byte write counts as a failure, so the loop cannot spin.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      std::string why = std::strerror(errno);
      ::close(fd);
      ::unlink(tmp.c_str());
      return why;
    }
    done += static_cast<std::size_t>(w);
  }
  if (::fsync(fd) != 0) {
    std::string why = std::strerror(errno);
    ::close(fd);
    ::unlink(tmp.c_str());
    return why;
  }
  ::close(fd);
  // The temporary file sits in the target's folder, so rename stays on one filesystem and replaces
  // the target in one step.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    std::string why = std::strerror(errno);
    ::unlink(tmp.c_str());
    return why;
  }
  return std::nullopt;
}

std::optional<std::string> readFile(const fs::path& file, std::string* error) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    if (error) *error = "cannot open " + file.filename().string();
    return std::nullopt;
  }
  // An empty file reads as an empty string, not nullopt.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    if (error) *error = "cannot read " + file.filename().string();
    return std::nullopt;
  }
  return bytes;
}

}  // namespace q::cache
