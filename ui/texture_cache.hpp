// Thumbnails and previews as GL textures, keyed by URL or item id. Bytes go
// to the program's worker pool, which decodes them (PNG, JPEG, AVIF); when a
// cache goes, its decodes not yet started are dropped. pump(), called on
// the UI thread once per frame, uploads a few decoded pictures to GL and
// evicts the least recently drawn textures while the resident bytes exceed
// the budget (textures drawn in the current frame are never evicted). An
// evicted or failed key reads as missing or failed; the caller asks again.
#pragma once
#include <imgui.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/pending.hpp"
#include "core/worker_pool.hpp"

namespace q::ui {

struct DecodedImage;

// Creates and deletes textures; the default one uses the current GL context.
struct TextureUploader {
  std::function<std::uint32_t(const DecodedImage&)> upload;  // 0: failed
  std::function<void(std::uint32_t)> release;
  static TextureUploader gl();
};

class TextureCache {
 public:
  struct Options {
    std::size_t budgetBytes = 256u << 20;  // resident RGBA bytes
    int maxSide = 4096;                    // larger pictures are refused
    int uploadsPerFrame = 4;               // keeps a frame's GL work small
  };
  enum class State { Missing, Loading, Ready, Failed };
  struct Entry {
    State state = State::Missing;
    std::uint32_t texture = 0;
    int width = 0, height = 0;
    std::string error;
  };

  // The workers must outlive this.
  explicit TextureCache(WorkerPool& workers);
  TextureCache(WorkerPool& workers, Options options, TextureUploader uploader = TextureUploader::gl());
  ~TextureCache();
  TextureCache(const TextureCache&) = delete;
  TextureCache& operator=(const TextureCache&) = delete;

  // Decodes these bytes as the picture of key (replacing an earlier one).
  void submit(const std::string& key, std::string bytes);
  // Decodes the bytes once the fetch settles; a failed fetch marks the key
  // failed with its error text.
  void request(const std::string& key, const Pending<std::string>& bytes, Executor executor);
  // Decodes and uploads at once on the calling (UI) thread: for the few
  // small built-in pictures that the first frame shows. False on failure.
  bool loadNow(const std::string& key, std::string_view bytes);
  // True when key is loading, ready or failed (nothing to ask for).
  bool known(const std::string& key) const;

  // The entry, marked as drawn this frame; a missing entry reads Missing.
  const Entry& use(const std::string& key);
  // The texture for ImGui::Image, or null when not ready.
  ImTextureID imguiTexture(const std::string& key);

  // UI thread, once per frame.
  void pump();
  // Waits (for tests) until no decode of this cache is queued or running.
  void waitIdle();

  std::size_t residentBytes() const;
  std::size_t size() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace q::ui
