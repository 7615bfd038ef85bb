/*
 * Turns an image item's fetched file into a CPU-side render::Texture and tracks which level of
 * detail is loaded. load and increaseLodLevel both go through loadLevel. loadLevel fetches the
 * bytes with fetchFile, decodes them on the loader pool, converts them with textureFrom and stores
 * the result in texture_, moving the instance to Alive. The active level indexes lodLevels_, which
 * the base class orders coarsest first with the item's own file last, so raising the level moves
 * toward full resolution.
 */
#include "engine/loading/instances/texture_instance.hpp"

#include <algorithm>
#include <cmath>

#include <stdexcept>
#include "core/log.hpp"
#include "engine/loaders/async_loader.hpp"
#include "engine/loading/loading_manager.hpp"
#include "platform/model/content.hpp"

namespace q::engine {

namespace {

// Lowercases byte by byte; the unsigned char cast keeps std::tolower defined for bytes above 127.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Float images are expanded to four-channel RGBA here, while byte images go to fromPixels with
// their own channel count; on failure the result is null and error holds the reason.
render::TexturePtr textureFrom(loaders::ImageData& image, bool srgb, std::string& error) {
  if (image.isFloat()) {
    const std::size_t n = static_cast<std::size_t>(image.width) * image.height;
    // The float buffer must hold exactly width*height*channels values, e.g. a 4x2 RGB image needs
    // 24.
    if (image.channels < 1 || image.pixelsFloat.size() != n * image.channels) {
      error = "image data does not match its size";
      return nullptr;
    }
    // Alpha stays 1 for images with fewer than four channels.
    std::vector<float> rgba(n * 4, 1.0f);
    for (std::size_t i = 0; i < n; ++i)
      for (int c = 0; c < 4; ++c) {
        // Missing colour channels copy channel 0, so a one-channel image becomes grey RGB, and a
        // two-channel one gets R and G from data, B from channel 0 and opaque alpha.
        if (c < image.channels)
          rgba[i * 4 + c] = image.pixelsFloat[i * image.channels + c];
        else if (c < 3)
          rgba[i * 4 + c] = image.pixelsFloat[i * image.channels];  // grey
      }
    return render::Texture::fromFloatRgba(image.width, image.height, std::move(rgba));
  }
  return render::Texture::fromPixels(image.width, image.height, image.channels, image.pixels.data(),
                                     image.pixels.size(), srgb, &error);
}

}  // namespace

// Compared case-insensitively, so "sRGB" and "SRGB" both count; an unset Encoding reads as
// "Linear".
bool TextureInstance::srgb() const { return lower(getFieldValue("Encoding", "Linear").get<std::string>()) == "srgb"; }

Task<void> TextureInstance::create(InstanceOptions options) {
  // Rows are flipped unless the options explicitly say false.
  flipY_ = options.flipY.value_or(true);
  isEnvironmentMap_ = options.isEnvironmentMap;
  setState(ReadyState::Created);
  co_return;
}

Task<void> TextureInstance::load(InstanceOptions) {
  // lodLevels_ is empty when the item's filesize is not positive, so there is nothing to fetch.
  if (lodLevels_.empty()) throw std::runtime_error("Image " + getName() + " has no file");
  co_await loadLevel(activeLodLevel_);
}

Task<void> TextureInstance::loadLevel(int level) {
  // A level out of range maps to -1, which fetchFile takes as the item's own file; the optional
  // always holds a value, so fetchFile never falls back to the active level here.
  const int index = level >= 0 && level < static_cast<int>(lodLevels_.size()) ? lodLevels_[level].index : -1;
  std::optional<int> lodIndex = index;
  std::string bytes = co_await fetchFile(lodIndex);
  // The instance may be destroyed while the download is in flight; stop before touching the
  // loading manager.
  if (destroyed()) co_return;
  auto& lm = engine_.loadingManager();
  if (lm.entry(getId())) lm.setProgress(getId(), LoadingState::IMPORTING, 100);

  loaders::Bytes data(bytes.size());
  std::transform(bytes.begin(), bytes.end(), data.begin(), [](char c) { return static_cast<std::byte>(c); });
  loaders::ImageOptions options;
  // The renderer flips rows on upload; decoding bottom row first cancels that.
  options.flipY = !flipY_;
  // The fetched MIME type, when present, is the decoder's format hint; otherwise the item name is
  // passed.
  std::string name = fetchedMimeType().empty() ? getName() : fetchedMimeType();
  auto decoding = engine_.loaderPool().loadImage(engine_.executor(), std::move(data), std::move(name), options);
  auto result = co_await decoding.wait();
  // A second destroyed check covers the decode wait; the decoded image is simply dropped.
  if (destroyed()) {
    log::info("Item was already destroyed. Freeing the texture.");
    co_return;
  }
  if (!result.ok() || !*result) throw std::runtime_error("Image " + getName() + " could not be decoded: " + result.error);
  std::string error;
  auto texture = textureFrom(**result, srgb(), error);
  if (!texture) throw std::runtime_error("Image " + getName() + " could not be used: " + error);
  texture->name = getName();
  texture_ = std::move(texture);
  // Keeps activeLodLevel_ a valid index, and at least 0 even if no levels exist.
  activeLodLevel_ = std::clamp(level, 0, std::max(0, static_cast<int>(lodLevels_.size()) - 1));
  if (lm.entry(getId())) lm.updateInfo(getId());
  // Alive, not Finished: increaseLodLevel calls markFinished once no higher level remains.
  setState(ReadyState::Alive);
  emit("item:objectUpdated");
  emitContentUpdated();
  reportObjectReady();
}

void TextureInstance::destroy() {
  texture_.reset();
  ItemInstance::destroy();
}

void TextureInstance::updateEvent(const std::string& field, const Json& value, const std::string&, const Json&) {
  // Only Encoding affects an already-loaded texture; other fields are ignored.
  if (field != "Encoding" || !texture_) return;
  const bool s = value.is_string() && lower(value.get<std::string>()) == "srgb";
  // A change flips the flag in place and marks the texture changed, without fetching or decoding
  // again; a non-string value means linear.
  if (texture_->srgb == s) return;
  texture_->srgb = s;
  texture_->markChanged();
  emit("item:objectUpdated");
}

double TextureInstance::getGpuMemUsage(std::optional<int> lodLevel) const {
  // Without a level, the current texture's pixels at four bytes each, or 0 before anything is
  // loaded.
  if (!lodLevel) return texture_ ? static_cast<double>(texture_->width) * texture_->height * 4 : 0;
  const int n = static_cast<int>(lodLevels_.size());
  if (*lodLevel < 0 || *lodLevel >= n)
    throw std::runtime_error("Invalid LOD Level: " + std::to_string(*lodLevel) + ". Object has " + std::to_string(n) +
                           " LOD Levels");
  const Json w = getPropValue("width"), h = getPropValue("height");
  // Without numeric width and height properties the estimate is 0.
  if (!w.is_number() || !h.is_number()) return 0;
  // Index -1 (the item's own file) gives scale 1 and attachment index k gives 0.5^(k+1) per side:
  // a 2048x1024 item at index 1 is 512x256, i.e. 524288 bytes.
  const double scale = std::pow(0.5, lodLevels_[*lodLevel].index + 1);
  return w.get<double>() * scale * h.get<double>() * scale * 4;
}

double TextureInstance::getNextLodLevelGpuMemUsage() const {
  const int last = static_cast<int>(lodLevels_.size()) - 1;
  // At the last level the next load would be the current one.
  if (activeLodLevel_ >= last) return getGpuMemUsage();
  // StartLowAndIncrement steps one level, LowestThenHighest jumps straight to the item's own file,
  // and any other mode stays put.
  if (lodMode_ == LodMode::StartLowAndIncrement) return getGpuMemUsage(activeLodLevel_ + 1);
  if (lodMode_ == LodMode::LowestThenHighest) return getGpuMemUsage(last);
  return getGpuMemUsage();
}

Task<void> TextureInstance::increaseLodLevel() {
  const int last = static_cast<int>(lodLevels_.size()) - 1;
  // With nothing more to load, the LOD progression ends by moving to Finished.
  if (activeLodLevel_ >= last ||
      (lodMode_ != LodMode::StartLowAndIncrement && lodMode_ != LodMode::LowestThenHighest)) {
    markFinished();
    co_return;
  }
  const int next = lodMode_ == LodMode::StartLowAndIncrement ? activeLodLevel_ + 1 : last;
  co_await loadLevel(next);
}

}  // namespace q::engine
