/*
 * Stores blobs by content: bytes go into a random file under tmp while being hashed, are flushed
 * and fsynced, then renamed to blobs/<first two hash chars>/<hash>. Identical content is kept
 * once, because the temp copy is dropped when the destination already exists. Pins are in-memory
 * counts per hash, held alive by the deleter of a returned shared_ptr. removeUnreferenced deletes
 * blob files that are neither in the given set nor pinned. A Writer must reach finish() for its
 * data to be kept; otherwise its destructor deletes the temp file.
 */
#include "server/blob_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <system_error>
#include <vector>

#include "server/private_files.hpp"

namespace q::server {

namespace fs = std::filesystem;

// Used on directories so that a rename into them survives a crash. errno is saved before close,
// which may overwrite it.
void syncPath(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path.string());
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) throw std::system_error(err, std::generic_category(), "fsync " + path.string());
}

BlobStore::BlobStore(fs::path dataDir, bool cleanTemp) : root_(dataDir / "blobs"), tmp_(dataDir / "tmp") {
  makePrivateDir(root_);
  makePrivateDir(tmp_);
  if (!cleanTemp) return;
  std::error_code ec;
  // Errors are ignored through ec, so a temp entry that cannot be removed does not stop
  // construction.
  for (auto& entry : fs::directory_iterator(tmp_, ec)) fs::remove_all(entry.path(), ec);
}

fs::path BlobStore::pathOf(const std::string& hash) const {
  // Any name that is not a hash gives an empty path, so exists() is false and no path is built
  // from it. For example, "ab12…" maps to root/ab/ab12….
  if (!crypto::isSha256Hex(hash)) return {};
  return root_ / hash.substr(0, 2) / hash;
}

bool BlobStore::exists(const std::string& hash) const {
  auto p = pathOf(hash);
  std::error_code ec;
  return !p.empty() && fs::is_regular_file(p, ec);
}

fs::path BlobStore::tempPath() const { return tmp_ / crypto::randomToken(12); }

fs::path BlobStore::createTempFile() const {
  fs::path file = tempPath();
  // O_EXCL makes creation fail rather than reuse an existing temp name.
  int fd = openPrivate(file, O_WRONLY | O_EXCL);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "create " + file.string());
  ::close(fd);
  return file;
}

BlobStore::Writer::Writer(const BlobStore& store) : store_(store), temp_(store.tempPath()) {
  int fd = openPrivate(temp_, O_WRONLY | O_EXCL);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "create " + temp_.string());
  // If fdopen fails, the descriptor is closed and the half-made temp file is removed before the
  // error is thrown.
  file_ = ::fdopen(fd, "wb");
  if (!file_) {
    int err = errno;
    ::close(fd);
    std::error_code ec;
    fs::remove(temp_, ec);
    throw std::system_error(err, std::generic_category(), "create " + temp_.string());
  }
}

BlobStore::Writer::~Writer() {
  // A non-null file_ means finish() never completed, so the partial temp file is discarded.
  if (file_) {
    std::fclose(file_);
    std::error_code ec;
    fs::remove(temp_, ec);
  }
}

void BlobStore::Writer::write(const void* data, std::size_t size) {
  if (size == 0) return;
  if (std::fwrite(data, 1, size, file_) != size) throw std::system_error(errno, std::generic_category(), "write blob");
  // The hash and size are updated only after a full fwrite, so they always match the bytes
  // written.
  hash_.update(data, size);
  size_ += size;
}

BlobRef BlobStore::Writer::finish() {
  BlobRef ref{hash_.finishHex(), size_, nullptr};
  bool ok = std::fflush(file_) == 0 && ::fsync(::fileno(file_)) == 0;
  // errno is captured before fclose, which could change it.
  int err = errno;
  std::fclose(file_);
  file_ = nullptr;
  std::error_code ec;
  if (!ok) {
    fs::remove(temp_, ec);
    throw std::system_error(err, std::generic_category(), "sync blob");
  }
  // Pinned before looking: a clean-up cannot remove an existing copy
  // between the look and the commit of the row that will name it.
  ref.pin = store_.pin(ref.hash);
  auto dest = store_.pathOf(ref.hash);
  // The pin taken above keeps removeUnreferenced from deleting this file between the check and
  // use.
  if (fs::is_regular_file(dest, ec)) {
    // Same content already stored and durable.
    fs::remove(temp_, ec);
    return ref;
  }
  makePrivateDir(dest.parent_path());
  fs::rename(temp_, dest);
  // Both directories are synced, since the shard directory may have just been created inside root.
  syncPath(dest.parent_path());
  syncPath(store_.root_);
  return ref;
}

BlobRef BlobStore::putBytes(std::string_view data) const {
  Writer w(*this);
  w.write(data.data(), data.size());
  return w.finish();
}

BlobRef BlobStore::putFileRange(const fs::path& file, std::uint64_t offset, std::uint64_t length) const {
  std::FILE* in = std::fopen(file.c_str(), "rb");
  if (!in) throw std::system_error(errno, std::generic_category(), "open " + file.string());
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> guard(in, std::fclose);
  // The source file is closed by guard on every exit, including the throws below.
  if (::fseeko(in, static_cast<off_t>(offset), SEEK_SET) != 0) throw std::runtime_error("seek failed");
  Writer w(*this);
  std::vector<char> buf(1 << 16);
  while (length > 0) {
    // The range is read in 64 KiB chunks. A length of 100000 reads 65536 bytes, then 34464.
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length, buf.size()));
    auto got = std::fread(buf.data(), 1, want, in);
    // A short source file throws, and the Writer destructor removes the temp file.
    if (got == 0) throw std::runtime_error("unexpected end of upload");
    w.write(buf.data(), got);
    length -= got;
  }
  return w.finish();
}

std::shared_ptr<void> BlobStore::pin(const std::string& hash) const {
  auto pins = pins_;
  {
    std::lock_guard lock(pins->mutex);
    ++pins->count[hash];
  }
  // The deleter holds its own copy of pins_, so decrementing stays valid after the store is gone.
  // The count is erased at zero to keep the map small.
  return std::shared_ptr<void>(nullptr, [pins, hash](void*) {
    std::lock_guard lock(pins->mutex);
    if (--pins->count[hash] <= 0) pins->count.erase(hash);
  });
}

std::size_t BlobStore::removeUnreferenced(const std::unordered_set<std::string>& referenced) const {
  std::size_t removed = 0;
  std::error_code ec;
  for (auto& shard : fs::directory_iterator(root_, ec)) {
    std::error_code inner;
    for (auto& entry : fs::directory_iterator(shard.path(), inner)) {
      std::string name = entry.path().filename().string();
      // Only our own blob names, in their own shard.
      if (!crypto::isSha256Hex(name) || shard.path().filename() != name.substr(0, 2)) continue;
      if (referenced.count(name)) continue;
      // The lock is held across the pin check and the removal, so a pin taken in finish() either
      // blocks this deletion or precedes its own existence check.
      std::lock_guard lock(pins_->mutex);
      if (pins_->count.count(name)) continue;
      std::error_code rm;
      if (fs::remove(entry.path(), rm)) ++removed;
    }
  }
  return removed;
}

}  // namespace q::server
