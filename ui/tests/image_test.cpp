// Picture decoding and the texture cache, with real GL under SDL's
// offscreen driver.
#include <SDL.h>
#include <avif/avif.h>
#include <epoxy/gl.h>
#include <gtest/gtest.h>
#include <stb_image_write.h>

#include <chrono>
#include <memory>
#include <thread>

#include "core/event_loop.hpp"
#include "core/log.hpp"
#include "testsupport/gl_context.hpp"
#include "testsupport/log_capture.hpp"
#include "ui/image_decode.hpp"
#include "ui/texture_cache.hpp"

using namespace q;
using namespace q::ui;

namespace {

std::vector<std::uint8_t> gradient(int w, int h) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      auto* p = &px[(static_cast<std::size_t>(y) * w + x) * 4];
      p[0] = static_cast<std::uint8_t>(x * 255 / std::max(1, w - 1));
      p[1] = static_cast<std::uint8_t>(y * 255 / std::max(1, h - 1));
      p[2] = 60;
      p[3] = 255;
    }
  }
  return px;
}

void appendBytes(void* ctx, void* data, int size) {
  static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

std::string png(int w, int h) {
  auto px = gradient(w, h);
  std::string out;
  stbi_write_png_to_func(appendBytes, &out, w, h, 4, px.data(), w * 4);
  return out;
}

std::string jpeg(int w, int h) {
  auto px = gradient(w, h);
  std::string out;
  stbi_write_jpg_to_func(appendBytes, &out, w, h, 4, px.data(), 90);
  return out;
}

std::string avif(int w, int h) {
  auto px = gradient(w, h);
  avifImage* img = avifImageCreate(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), 8,
                                   AVIF_PIXEL_FORMAT_YUV444);
  avifRGBImage rgb;
  avifRGBImageSetDefaults(&rgb, img);
  rgb.format = AVIF_RGB_FORMAT_RGBA;
  rgb.pixels = px.data();
  rgb.rowBytes = static_cast<std::uint32_t>(w) * 4;
  std::string out;
  if (avifImageRGBToYUV(img, &rgb) == AVIF_RESULT_OK) {
    avifEncoder* enc = avifEncoderCreate();
    enc->speed = 10;
    avifRWData data = AVIF_DATA_EMPTY;
    if (avifEncoderWrite(enc, img, &data) == AVIF_RESULT_OK) out.assign(reinterpret_cast<char*>(data.data), data.size);
    avifRWDataFree(&data);
    avifEncoderDestroy(enc);
  }
  avifImageDestroy(img);
  return out;
}

// A PNG whose header claims w x h; the pixel data is missing.
std::string pngHeaderOnly(std::uint32_t w, std::uint32_t h) {
  std::string s = png(1, 1);
  for (int i = 0; i < 4; ++i) {
    s[16 + i] = static_cast<char>((w >> (24 - 8 * i)) & 0xff);
    s[20 + i] = static_cast<char>((h >> (24 - 8 * i)) & 0xff);
  }
  return s;
}

}  // namespace

TEST(ImageDecode, PngJpegAvif) {
  struct Case {
    const char* what;
    std::string bytes;
    ImageFormat format;
  };
  const Case cases[] = {{"png", png(33, 17), ImageFormat::Png},
                        {"jpeg", jpeg(33, 17), ImageFormat::Jpeg},
                        {"avif", avif(33, 17), ImageFormat::Avif}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.bytes.empty());
    EXPECT_EQ(sniffImageFormat(c.bytes), c.format);
    DecodedImage d = decodeImage(c.bytes);
    ASSERT_TRUE(d.ok()) << d.error;
    EXPECT_EQ(d.width, 33);
    EXPECT_EQ(d.height, 17);
    ASSERT_EQ(d.rgba.size(), 33u * 17 * 4);
    // Rows top-down: red grows to the right, green downwards (lossy formats
    // within a tolerance).
    const auto* topRight = &d.rgba[(0 * 33 + 32) * 4];
    const auto* bottomLeft = &d.rgba[(16 * 33 + 0) * 4];
    EXPECT_GT(topRight[0], 200);
    EXPECT_LT(topRight[1], 50);
    EXPECT_LT(bottomLeft[0], 50);
    EXPECT_GT(bottomLeft[1], 200);
    EXPECT_EQ(d.rgba[3], 255);
  }
}

TEST(ImageDecode, BadInputIsRefusedWithAReason) {
  std::string good = png(8, 8);
  std::string goodAvif = avif(8, 8);
  struct Case {
    const char* what;
    std::string bytes;
    int maxSide;
  };
  const Case cases[] = {
      {"empty", "", 8192},
      {"text", "hello, this is not a picture", 8192},
      {"truncated png", good.substr(0, good.size() / 2), 8192},
      {"truncated avif", goodAvif.substr(0, goodAvif.size() / 2), 8192},
      {"png header claiming 100000 pixels", pngHeaderOnly(100000, 100000), 8192},
      {"png larger than allowed", good, 4},
      {"avif larger than allowed", goodAvif, 4},
  };
  for (const auto& c : cases) {
    DecodedImage d = decodeImage(c.bytes, c.maxSide);
    EXPECT_FALSE(d.ok()) << c.what;
    EXPECT_FALSE(d.error.empty()) << c.what;
    EXPECT_TRUE(d.rgba.empty()) << c.what;
  }
}

class TextureCacheGl : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(gl.ok()) << gl.error(); }
  // Runs frames until nothing more arrives from the decoder.
  static void settle(TextureCache& cache) {
    cache.waitIdle();
    for (int i = 0; i < 8; ++i) cache.pump();
  }
  q::testing::GlContext gl;
  q::testing::LogCapture logs;
  WorkerPool workers{2};
};

TEST_F(TextureCacheGl, DecodesOffTheLoopAndUploadsOnPump) {
  TextureCache cache(workers);
  cache.submit("thumb:a", avif(40, 20));
  cache.submit("thumb:bad", "garbage");
  EXPECT_EQ(cache.use("thumb:a").state, TextureCache::State::Loading);
  EXPECT_EQ(cache.use("nothing").state, TextureCache::State::Missing);
  settle(cache);
  const auto& a = cache.use("thumb:a");
  ASSERT_EQ(a.state, TextureCache::State::Ready) << a.error;
  EXPECT_EQ(a.width, 40);
  EXPECT_EQ(a.height, 20);
  EXPECT_TRUE(glIsTexture(a.texture));
  GLint w = 0;
  glBindTexture(GL_TEXTURE_2D, a.texture);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &w);
  EXPECT_EQ(w, 40);
  EXPECT_EQ(cache.residentBytes(), 40u * 20 * 4);
  EXPECT_EQ(cache.use("thumb:bad").state, TextureCache::State::Failed);
  EXPECT_NE(cache.imguiTexture("thumb:a"), nullptr);

  // A newer picture for the same key replaces the older, even when the older
  // is decoded later.
  cache.submit("thumb:a", png(8, 8));
  cache.submit("thumb:a", png(16, 4));
  settle(cache);
  EXPECT_EQ(cache.use("thumb:a").width, 16);
  EXPECT_EQ(cache.residentBytes(), 16u * 4 * 4);
}

TEST_F(TextureCacheGl, EvictsTheLeastRecentlyDrawnButNeverWhatThisFrameDrew) {
  TextureCache::Options o;
  o.budgetBytes = 2 * 32 * 32 * 4;  // two pictures
  TextureCache cache(workers, o);
  for (const char* key : {"one", "two"}) cache.submit(key, png(32, 32));
  settle(cache);
  // Frame: draw "one" only; then "three" arrives.
  cache.use("one");
  cache.pump();
  cache.submit("three", png(32, 32));
  cache.waitIdle();
  cache.use("one");
  cache.use("three");
  cache.pump();
  // "three" may arrive on this or the next pump; keep drawing it and "one".
  for (int i = 0; i < 4; ++i) {
    cache.use("one");
    cache.use("three");
    cache.pump();
  }
  EXPECT_EQ(cache.use("two").state, TextureCache::State::Missing);
  EXPECT_EQ(cache.use("one").state, TextureCache::State::Ready);
  EXPECT_EQ(cache.use("three").state, TextureCache::State::Ready);
  EXPECT_LE(cache.residentBytes(), o.budgetBytes);

  // Over budget with everything on screen: nothing visible goes.
  cache.submit("four", png(32, 32));
  cache.waitIdle();
  for (int i = 0; i < 3; ++i) {
    for (const char* k : {"one", "three", "four"}) cache.use(k);
    cache.pump();
  }
  EXPECT_EQ(cache.use("four").state, TextureCache::State::Ready);
  EXPECT_EQ(cache.use("one").state, TextureCache::State::Ready);
  EXPECT_EQ(cache.residentBytes(), 3u * 32 * 32 * 4);
}

TEST_F(TextureCacheGl, FetchedBytesAndFailedFetches) {
  EventLoop loop;
  TextureCache cache(workers);
  Pending<std::string> ok, bad;
  cache.request("url:ok", ok, loop.executor());
  cache.request("url:bad", bad, loop.executor());
  EXPECT_EQ(cache.use("url:ok").state, TextureCache::State::Loading);
  ok.resolve(jpeg(12, 12));
  bad.reject(std::make_exception_ptr(std::runtime_error("AccessDeniedException: Access denied.")));
  loop.poll();
  settle(cache);
  EXPECT_EQ(cache.use("url:ok").state, TextureCache::State::Ready);
  EXPECT_EQ(cache.use("url:bad").state, TextureCache::State::Failed);
  EXPECT_EQ(cache.use("url:bad").error, "AccessDeniedException: Access denied.");

  // A fetch that settles after the cache is gone does nothing.
  Pending<std::string> late;
  {
    TextureCache gone(workers);
    gone.request("url:late", late, loop.executor());
  }
  late.resolve(png(2, 2));
  loop.poll();
}
