// ThumbStore: the on-disk half of the thumbnail cache, in the SQLite file
// "<dir>/thumbs.sqlite": one record per item id with its hash and
// timestamp (kept as JSON text, compared as given), and its thumbnails per
// size as blobs. A damaged file is reported and replaced by an empty one.
#pragma once
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace q::cache {

struct ThumbRecord {
  std::string id;
  Json hash;       // null when not given
  Json timestamp;  // null when not given
  std::map<int, std::string> thumbnails;  // size -> bytes (empty: no data)
};

class ThumbStore {
 public:
  explicit ThumbStore(std::filesystem::path dir);
  ~ThumbStore();
  bool open(std::string* error = nullptr);
  bool isOpen() const;

  std::optional<ThumbRecord> get(const std::string& id);
  // Replaces the whole record.
  void put(const ThumbRecord& record);
  void addSize(const std::string& id, int size, const std::string& bytes);
  void removeSize(const std::string& id, int size);
  void clear();

 private:
  struct Impl;
  std::filesystem::path dir_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace q::cache
