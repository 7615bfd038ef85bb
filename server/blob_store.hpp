// Content-addressed file store: DIR/blobs/<first two hex digits>/<sha256>.
// A blob is written to DIR/tmp, synced, then renamed into place and its
// folder synced, so a blob that a database row names is always complete.
#pragma once
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <string>

#include "server/crypto.hpp"

namespace q::server {

struct BlobRef {
  std::string hash;
  std::uint64_t size = 0;
  // Keeps the blob from clean-up while this reference lives: hold it until
  // the row that names the blob is committed.
  std::shared_ptr<void> pin;
};

class BlobStore {
 public:
  // Creates the folders; with cleanTemp, empties DIR/tmp (left-overs of a
  // killed run). Only the running service may clean it.
  BlobStore(std::filesystem::path dataDir, bool cleanTemp);

  // Path of a blob; empty for a text that is not a sha256 hex digest.
  std::filesystem::path pathOf(const std::string& hash) const;
  bool exists(const std::string& hash) const;
  // A fresh file name under DIR/tmp for spooling request bodies.
  std::filesystem::path tempPath() const;
  // The same, made as an empty owner-only file.
  std::filesystem::path createTempFile() const;

  // Streams bytes into a new blob.
  class Writer {
   public:
    explicit Writer(const BlobStore& store);
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    void write(const void* data, std::size_t size);
    // Makes the blob durable and answers its address.
    BlobRef finish();

   private:
    const BlobStore& store_;
    std::filesystem::path temp_;
    std::FILE* file_ = nullptr;
    crypto::Sha256 hash_;
    std::uint64_t size_ = 0;
  };

  BlobRef putBytes(std::string_view data) const;

  // Marks a blob as about to be named by a row; removeUnreferenced() leaves
  // it alone while the answer lives.
  std::shared_ptr<void> pin(const std::string& hash) const;
  // Deletes every blob that is neither in the set nor pinned; answers how
  // many. The caller must hold off commits while it runs, so the set stays
  // true.
  std::size_t removeUnreferenced(const std::unordered_set<std::string>& referenced) const;
  // Copies length bytes from offset of a file into a blob.
  BlobRef putFileRange(const std::filesystem::path& file, std::uint64_t offset, std::uint64_t length) const;

 private:
  std::filesystem::path root_;
  std::filesystem::path tmp_;
  struct Pins {
    std::mutex mutex;
    std::unordered_map<std::string, int> count;
  };
  std::shared_ptr<Pins> pins_ = std::make_shared<Pins>();
};

// fsync of a file or folder by path; throws on failure.
void syncPath(const std::filesystem::path& path);

}  // namespace q::server
