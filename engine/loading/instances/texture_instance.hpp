// Image and HDR Image items as textures. The file (or a level-of-detail
// attachment) is fetched through the session's caches and decoded on the
// worker pool; the texture is a CPU-side render::Texture that the renderer
// uploads in its next frame. `Encoding` "sRGB" marks colour data; images
// arrive flipped as the renderer expects unless `flipY` is false; with
// `isEnvironmentMap` the scene prefilters it (the flag is kept here).
#pragma once
#include <memory>

#include "engine/loading/item_instance.hpp"
#include "engine/render/texture.hpp"

namespace q::engine {

class TextureInstance : public ItemInstance {
 public:
  using ItemInstance::ItemInstance;
  std::string getType() const override { return "Texture"; }
  Task<void> create(InstanceOptions options) override;
  Task<void> load(InstanceOptions options) override;
  void destroy() override;
  void updateEvent(const std::string& field, const Json& value, const std::string& type,
                   const Json& oldValue) override;
  bool isReadyForUse() const override { return texture_ != nullptr; }
  double getGpuMemUsage(std::optional<int> lodLevel = {}) const override;
  double getNextLodLevelGpuMemUsage() const override;
  Task<void> increaseLodLevel() override;

  render::TexturePtr texture() const { return texture_; }
  bool isEnvironmentMap() const { return isEnvironmentMap_; }
  bool isHdr() const { return texture_ && texture_->format == render::PixelFormat::RGBA32F; }
  bool srgb() const;

 protected:
  // Fetches and decodes one level and puts it in place.
  Task<void> loadLevel(int level);
  bool flipY_ = true;
  bool isEnvironmentMap_ = false;
  render::TexturePtr texture_;
};

}  // namespace q::engine
