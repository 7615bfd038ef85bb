/*
 * Keeps GL textures by string key, for an ImGui loop thread. submit, request and loadNow each
 * restart a key's slot with a new generation. Worker decodes go into a mutex-guarded queue, and
 * pump, on the loop thread, uploads at most `uploadsPerFrame` of them and drops any whose
 * generation is stale. pump then frees least recently used Ready slots not drawn this frame while
 * residency exceeds the budget, and advances the frame counter that use stamps.
 */
#include "ui/texture_cache.hpp"

#include <epoxy/gl.h>

#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <vector>

#include "core/log.hpp"
#include "ui/image_decode.hpp"

namespace q::ui {

// upload returns 0 when no texture name is produced. release deletes the name it is given.
TextureUploader TextureUploader::gl() {
  TextureUploader u;
  u.upload = [](const DecodedImage& img) -> std::uint32_t {
    GLuint id = 0;
    glGenTextures(1, &id);
    if (!id) return 0;
    glBindTexture(GL_TEXTURE_2D, id);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, img.width, img.height, 0, GL_RGBA, GL_UNSIGNED_BYTE, img.rgba.data());
    glGenerateMipmap(GL_TEXTURE_2D);
    return id;
  };
  u.release = [](std::uint32_t id) {
    GLuint t = id;
    glDeleteTextures(1, &t);
  };
  return u;
}

struct TextureCache::Impl {
  explicit Impl(WorkerPool& workers) : jobs(workers) {}

  Options options;
  TextureUploader uploader;

  // Loop thread only.
  struct Slot {
    Entry entry;
    std::uint64_t generation = 0;
    std::uint64_t lastUse = 0;
    std::size_t bytes = 0;
  };
  // std::less<> allows lookups without building a std::string key.
  std::map<std::string, Slot, std::less<>> slots;
  std::uint64_t frame = 1;
  std::uint64_t nextGeneration = 1;
  std::size_t resident = 0;
  // This is what use returns for an unknown key; no slot is created for it.
  Entry missing;

  // Filled by the workers, emptied by pump().
  struct Result {
    std::string key;
    std::uint64_t generation;
    DecodedImage image;
  };
  std::mutex mutex;
  std::deque<Result> results;
  // Closed first when the cache goes, so no decode touches it afterwards.
  WorkerPool::Group jobs;

  // Runs on a worker. A decode exception becomes the image's error, so a result is always queued.
  void decode(std::string key, std::uint64_t generation, const std::string& bytes) {
    DecodedImage img;
    try {
      img = decodeImage(bytes, options.maxSide);
    } catch (const std::exception& e) {
      img.error = e.what();
    }
    std::lock_guard lock(mutex);
    results.push_back({std::move(key), generation, std::move(img)});
  }

  // Zeroing after the subtraction means a second release neither deletes nor subtracts again.
  void releaseSlot(Slot& s) {
    if (s.entry.texture) uploader.release(s.entry.texture);
    resident -= s.bytes;
    s.entry.texture = 0;
    s.bytes = 0;
  }

  // Restarting a key frees its old texture and takes a new generation. If "a" is submitted as
  // generation 3 and again as 4, the result for 3 is skipped in pump and fail.
  Slot& start(const std::string& key) {
    Slot& s = slots[key];
    releaseSlot(s);
    s.entry = Entry{};
    s.entry.state = State::Loading;
    s.generation = nextGeneration++;
    s.lastUse = frame;
    return s;
  }

  void fail(const std::string& key, std::uint64_t generation, std::string error) {
    auto it = slots.find(key);
    if (it == slots.end() || it->second.generation != generation) return;
    it->second.entry.state = State::Failed;
    it->second.entry.error = std::move(error);
  }

  // The shared_ptr lets the job be copied without copying the image bytes.
  void enqueue(const std::string& key, std::uint64_t generation, std::string bytes) {
    auto job = std::make_shared<std::string>(std::move(bytes));
    jobs.post([this, key, generation, job] { decode(key, generation, *job); });
  }
};

TextureCache::TextureCache(WorkerPool& workers) : TextureCache(workers, Options{}) {}

TextureCache::TextureCache(WorkerPool& workers, Options options, TextureUploader uploader)
    : impl_(std::make_shared<Impl>(workers)) {
  impl_->options = options;
  impl_->uploader = std::move(uploader);
}

// The job group is closed first so no decode reaches `results` afterwards. Then every slot's
// texture is released.
TextureCache::~TextureCache() {
  impl_->jobs.close();
  for (auto& [key, slot] : impl_->slots) impl_->releaseSlot(slot);
}

void TextureCache::submit(const std::string& key, std::string bytes) {
  auto& s = impl_->start(key);
  impl_->enqueue(key, s.generation, std::move(bytes));
}

// The slot shows Loading at once. The continuation holds only a weak_ptr, so it does nothing once
// the cache is gone. It checks the generation so that a superseded fetch queues no decode.
void TextureCache::request(const std::string& key, const Pending<std::string>& bytes, Executor executor) {
  auto& s = impl_->start(key);
  std::weak_ptr<Impl> weak = impl_;
  const std::uint64_t generation = s.generation;
  bytes.then(executor, [weak, key, generation](const Pending<std::string>& p) {
    auto impl = weak.lock();
    if (!impl) return;
    if (p.failed()) {
      std::string why = "the picture could not be fetched";
      try {
        std::rethrow_exception(p.error());
      } catch (const std::exception& e) {
        why = e.what();
      } catch (...) {
      }
      impl->fail(key, generation, why);
      return;
    }
    auto it = impl->slots.find(key);
    if (it == impl->slots.end() || it->second.generation != generation) return;
    impl->enqueue(key, generation, p.get());
  });
}

// Decodes and uploads on the calling thread, skipping the queue and the per-frame limit. It
// returns whether the texture is Ready.
bool TextureCache::loadNow(const std::string& key, std::string_view bytes) {
  Impl& m = *impl_;
  Impl::Slot& s = m.start(key);
  DecodedImage img = decodeImage(bytes, m.options.maxSide);
  std::uint32_t tex = img.ok() ? m.uploader.upload(img) : 0;
  if (!tex) {
    s.entry.state = State::Failed;
    s.entry.error = img.ok() ? "the picture could not be uploaded" : img.error;
    return false;
  }
  s.entry.state = State::Ready;
  s.entry.texture = tex;
  s.entry.width = img.width;
  s.entry.height = img.height;
  s.bytes = img.rgba.size();
  m.resident += s.bytes;
  return true;
}

bool TextureCache::known(const std::string& key) const { return impl_->slots.count(key) > 0; }

// Stamping `lastUse` with the current frame keeps this texture safe from the next pump's eviction.
const TextureCache::Entry& TextureCache::use(const std::string& key) {
  auto it = impl_->slots.find(key);
  if (it == impl_->slots.end()) return impl_->missing;
  it->second.lastUse = impl_->frame;
  return it->second.entry;
}

ImTextureID TextureCache::imguiTexture(const std::string& key) {
  const Entry& e = use(key);
  if (e.state != State::Ready) return nullptr;
  return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(e.texture));
}

void TextureCache::pump() {
  Impl& m = *impl_;
  std::vector<Impl::Result> ready;
  {
    std::lock_guard lock(m.mutex);
    // Results beyond the per-frame limit stay queued for later pumps.
    while (!m.results.empty() && static_cast<int>(ready.size()) < m.options.uploadsPerFrame) {
      ready.push_back(std::move(m.results.front()));
      m.results.pop_front();
    }
  }
  for (auto& r : ready) {
    auto it = m.slots.find(r.key);
    if (it == m.slots.end() || it->second.generation != r.generation) continue;  // superseded or evicted
    Impl::Slot& s = it->second;
    if (!r.image.ok()) {
      s.entry.state = State::Failed;
      s.entry.error = r.image.error;
      log::warn("Picture " + r.key + " could not be shown: " + r.image.error);
      continue;
    }
    std::uint32_t tex = m.uploader.upload(r.image);
    if (!tex) {
      s.entry.state = State::Failed;
      s.entry.error = "the picture could not be uploaded";
      continue;
    }
    s.entry.state = State::Ready;
    s.entry.texture = tex;
    s.entry.width = r.image.width;
    s.entry.height = r.image.height;
    s.bytes = r.image.rgba.size();
    m.resident += s.bytes;
  }
  // Least recently drawn first; what this frame drew stays.
  while (m.resident > m.options.budgetBytes) {
    auto victim = m.slots.end();
    for (auto it = m.slots.begin(); it != m.slots.end(); ++it) {
      // Only Ready slots not used since the last pump can go. When none is left, the loop stops
      // even if residency is still over budget.
      if (it->second.entry.state != State::Ready || it->second.lastUse >= m.frame) continue;
      if (victim == m.slots.end() || it->second.lastUse < victim->second.lastUse) victim = it;
    }
    if (victim == m.slots.end()) break;
    m.releaseSlot(victim->second);
    m.slots.erase(victim);
  }
  // Advancing here means use calls before the next pump stamp the new frame.
  ++m.frame;
}

// Decoded results still wait in the queue until pump uploads them.
void TextureCache::waitIdle() { impl_->jobs.waitIdle(); }

std::size_t TextureCache::residentBytes() const { return impl_->resident; }
std::size_t TextureCache::size() const { return impl_->slots.size(); }

}  // namespace q::ui
