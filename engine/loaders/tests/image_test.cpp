// Image decoding: each format from bytes made here, limits, flips, refusals.
#include <avif/avif.h>
#include <gtest/gtest.h>
#include <stb/stb_image_write.h>

#include <random>

#include "engine/loaders/tests/fixtures.hpp"

namespace q::loaders {
namespace {

// Adapts stb's callback writers: the captureless lambda converts to stbi_write_func, and each
// callback appends its chunk to the Bytes passed as ctx. Callers wrap stb functions that take
// extra arguments, such as JPEG quality, in captureless lambdas to fit fn.
Bytes stbWrite(int (*fn)(stbi_write_func*, void*, int, int, int, const void*), int w, int h, int ch, const void* px) {
  Bytes out;
  fn([](void* ctx, void* data, int size) {
       auto* o = static_cast<Bytes*>(ctx);
       o->insert(o->end(), static_cast<std::byte*>(data), static_cast<std::byte*>(data) + size);
     },
     &out, w, h, ch, px);
  return out;
}

// PNG is lossless, so its pixels are compared exactly. The lossy JPEG is checked only for type and
// size, and HDR for float data.
TEST(Images, DecodesEachFormat) {
  ImageData src = test::checkerImage(4, 3);
  auto png = encodePng(src);
  ASSERT_TRUE(png);
  auto r = loadImage(*png, "a.png");
  ASSERT_TRUE(r) << r.error;
  EXPECT_EQ(r->mimeType, "image/png");
  EXPECT_EQ(r->pixels, src.pixels);

  Bytes jpg = stbWrite(
      [](stbi_write_func* f, void* c, int w, int h, int n, const void* d) { return stbi_write_jpg_to_func(f, c, w, h, n, d, 95); },
      4, 3, 4, src.pixels.data());
  auto j = loadImage(jpg, "a.jpg");
  ASSERT_TRUE(j) << j.error;
  EXPECT_EQ(j->mimeType, "image/jpeg");
  EXPECT_EQ(j->width, 4);
  EXPECT_EQ(j->height, 3);

  // A 2 × 1 RGB image. Index 2 is the first pixel's blue, 8.0, which checks values above 1 are not
  // clamped. The tolerance allows for HDR's limited precision.
  std::vector<float> hdrPx = {0.5f, 2.0f, 8.0f, 0.25f, 0.25f, 0.25f};
  Bytes hdr;
  stbi_write_hdr_to_func(
      [](void* ctx, void* data, int size) {
        auto* o = static_cast<Bytes*>(ctx);
        o->insert(o->end(), static_cast<std::byte*>(data), static_cast<std::byte*>(data) + size);
      },
      &hdr, 2, 1, 3, hdrPx.data());
  auto h = loadImage(hdr, "sky.hdr");
  ASSERT_TRUE(h) << h.error;
  ASSERT_TRUE(h->isFloat());
  EXPECT_EQ(h->channels, 3);
  EXPECT_NEAR(h->pixelsFloat[2], 8.0f, 0.1f);  // values above 1 survive
}

TEST(Images, DecodesAvif) {
  // Builds an 8 × 8 image of value 200 in every channel and converts it to YUV 4:4:4 for encoding.
  avifImage* img = avifImageCreate(8, 8, 8, AVIF_PIXEL_FORMAT_YUV444);
  avifRGBImage rgb;
  avifRGBImageSetDefaults(&rgb, img);
  std::vector<std::uint8_t> px(8 * 8 * 4, 200);
  rgb.pixels = px.data();
  rgb.rowBytes = 8 * 4;
  ASSERT_EQ(avifImageRGBToYUV(img, &rgb), AVIF_RESULT_OK);
  avifEncoder* enc = avifEncoderCreate();
  avifRWData out = AVIF_DATA_EMPTY;
  avifResult res = avifEncoderWrite(enc, img, &out);
  avifEncoderDestroy(enc);
  avifImageDestroy(img);
  // The encoder and image are destroyed before this point, so skipping leaves nothing allocated
  // except the empty output.
  if (res != AVIF_RESULT_OK) GTEST_SKIP() << "no AV1 encoder: " << avifResultToString(res);
  Bytes file(reinterpret_cast<std::byte*>(out.data), reinterpret_cast<std::byte*>(out.data) + out.size);
  avifRWDataFree(&out);
  auto r = loadImage(file, "a.avif");
  ASSERT_TRUE(r) << r.error;
  EXPECT_EQ(r->mimeType, "image/avif");
  EXPECT_EQ(r->width, 8);
  // Encoding is lossy and passes through YUV, so 200 is matched only to within 6.
  EXPECT_NEAR(int(r->pixels[0]), 200, 6);

  ImageOptions small;
  // A side limit of 4 is below the image's 8, so loading must now be refused.
  small.limits.maxImageDimension = 4;
  auto big = loadImage(file, "a.avif", small);
  ASSERT_FALSE(big);
}

// Source pixel (0, 2) has green 0 and blue 2 * 40 = 80. Row 0 has blue 0, so blue shows which row
// came first. With 3 output channels, indices 1 and 2 are the first pixel's green and blue.
TEST(Images, FlipAndChannelConversion) {
  ImageData src = test::checkerImage(2, 3);
  auto png = encodePng(src);
  ImageOptions o;
  o.flipY = true;
  o.desiredChannels = 3;
  auto r = loadImage(*png, "a.png", o);
  ASSERT_TRUE(r) << r.error;
  EXPECT_EQ(r->channels, 3);
  // Last source row first: pixel (0, 2) of the source.
  EXPECT_EQ(r->pixels[1], src.pixels[(2 * 2 + 0) * 4 + 1]);
  EXPECT_EQ(r->pixels[2], src.pixels[(2 * 2 + 0) * 4 + 2]);
}

TEST(Images, RefusesBadInput) {
  // An 8 × 8 image: 64 pixels, so a pixel limit of 63 is just too small, and so is a side limit of
  // 4.
  auto png = *encodePng(test::checkerImage(8, 8));
  Bytes truncated(png.begin(), png.begin() + 40);
  // The length sizeof - 1 keeps every byte of the literal but drops the terminator.
  static const char ktx[] = "\xABKTX 20\xBB\r\n\x1A\n....";
  struct Case {
    const char* name;
    Bytes data;
    ImageOptions opt;
    const char* error;
  } cases[] = {
      {"empty", {}, {}, "no data"},
      {"truncated PNG", truncated, {}, "Invalid image"},
      {"KTX2", test::toBytes(std::string_view(ktx, sizeof ktx - 1)), {}, "unsupported texture format"},
      {"WebP", test::toBytes("RIFF\0\0\0\0WEBPVP8 "), {}, "unsupported texture format"},
      {"over the side limit", png, [] { ImageOptions o; o.limits.maxImageDimension = 4; return o; }(), "Image too large"},
      {"over the pixel limit", png, [] { ImageOptions o; o.limits.maxImagePixels = 63; return o; }(), "Image too large"},
      {"tiny HDR claiming millions of pixels", test::toBytes("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 8000 +X 8000\n\x02\x02\x1f\x40"), {},
       "claims 8000x8000 pixels"},
  };
  for (auto& c : cases) {
    // The name is empty, so the format must be found from the bytes alone.
    auto r = loadImage(c.data, "", c.opt);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error.find(c.error), std::string::npos) << c.name << ": " << r.error;
  }
}

// Corrupt entropy-coded data once tripped an assertion inside stb's JPEG
// decoder (an abort); every format must answer with a result instead.
TEST(Images, CorruptDataNeverAborts) {
  ImageData src = test::checkerImage(16, 16);
  Bytes png = *encodePng(src);
  Bytes jpg = stbWrite(
      [](stbi_write_func* f, void* c, int w, int h, int n, const void* d) { return stbi_write_jpg_to_func(f, c, w, h, n, d, 90); },
      16, 16, 4, src.pixels.data());
  std::vector<float> f(16 * 16 * 3, 0.5f);
  Bytes hdr;
  stbi_write_hdr_to_func(
      [](void* ctx, void* data, int size) {
        auto* o = static_cast<Bytes*>(ctx);
        o->insert(o->end(), static_cast<std::byte*>(data), static_cast<std::byte*>(data) + size);
      },
      &hdr, 16, 16, 3, f.data());
  // The fixed seed makes each run repeatable, with 800 rounds per format.
  std::mt19937 rng(11);
  for (const Bytes* file : {&png, &jpg, &hdr}) {
    for (int round = 0; round < 800; ++round) {
      Bytes bad = *file;
      // The bound is redrawn at each check, but k = 0 always passes and k = 4 never does, so each
      // round overwrites between 1 and 4 bytes.
      for (int k = 0; k < 1 + int(rng() % 4); ++k) bad[rng() % bad.size()] = std::byte(rng() & 0xff);
      auto r = loadImage(bad);
      if (r) {
        // A successful decode must fill exactly width × height × channels values across the two
        // buffers. The size_t casts keep the product from overflowing int.
        EXPECT_EQ(r->pixels.size() + r->pixelsFloat.size(), std::size_t(r->width) * std::size_t(r->height) * std::size_t(r->channels));
      }
    }
  }
}

}  // namespace
}  // namespace q::loaders
