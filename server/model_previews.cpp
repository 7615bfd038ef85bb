/*
 * Draws thumbnails and previews of 3D model files. modelFormat picks the loader format from the
 * MIME type or the file name. makeModelImages checks the file size, then isolated forks a child
 * process with address-space and CPU limits. In the child, the file is read and loaded, Builder
 * flattens the node tree into shaded, back-face-culled and possibly thinned triangles, and draw
 * paints them farthest first into one large square. scaledPng then shrinks that square to each
 * size. The child sends back a 'K' or 'E' answer through a pipe, and the parent reads it under a
 * deadline, kills the child on timeout or oversize, and decodes it. One deadline, counted from the
 * start of makeModelImages, bounds every stage.
 */
#include "server/model_previews.hpp"

#include <cairo.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>

#include "core/math.hpp"
#include "server/cairo_images.hpp"
#include "engine/loaders/loaders.hpp"

namespace q::server {

namespace {

namespace ld = q::loaders;
using math::Mat4;
using math::Quat;
using math::Vec3;
using Clock = std::chrono::steady_clock;

// Azimuth 45 degrees, elevation 30: the model's front-right corner from above.
const Vec3 kToCamera = math::normalize(Vec3{0.6124f, 0.5f, 0.6124f});
// Up and a little from the viewer's left, so the three visible sides differ.
const Vec3 kToLight = math::normalize(Vec3{-0.1f, 1.0f, 0.45f});
// Light = 0.35 + 0.65 x max(0, n·light), so a face turned away from the light still shows at 35%.
constexpr float kAmbient = 0.35f;
// 6% of the side on each edge, so the model spans 88% of the picture.
constexpr double kMargin = 0.06;      // of the picture, on each side
// A 4096 x 2048 texture becomes 256 x 256; aspect does not matter because it is sampled through
// UVs.
constexpr int kTextureSide = 256;     // textures are only sampled once per triangle
// Used when a primitive has no valid material.
const ld::Vec4 kDefaultColour = {0.8f, 0.8f, 0.8f, 1.0f};

using Surface = CairoSurface;

// Finite, and small enough that differences and dot products of corners
// stay finite in float (no NaN may reach the depth sort).
bool usable(Vec3 v) {
  // Squares up to 1e36 stay below float's maximum of about 3.4e38. Cross products of differences
  // between corners (each under 2e18) stay finite too. fabs(NaN) < kFar is false, so NaN is
  // rejected as well.
  constexpr float kFar = 1e18f;
  return std::fabs(v.x) < kFar && std::fabs(v.y) < kFar && std::fabs(v.z) < kFar;
}

// A base colour texture, shrunk: the picture needs one colour per triangle.
struct Texture {
  int w = 0, h = 0;
  std::vector<std::uint8_t> rgba;
};

// Nearest-pixel sampling into at most 256 x 256. Float images and anything but 4 channels give
// nullopt, so the triangle keeps its untextured colour. For example, with width 1000, x = 255
// samples sx = 255 x 1000 / 256 = 996.
std::optional<Texture> shrink(const ld::ImageData& img) {
  if (img.isFloat() || img.channels != 4 || img.width <= 0 || img.height <= 0) return std::nullopt;
  Texture t;
  t.w = std::min(img.width, kTextureSide);
  t.h = std::min(img.height, kTextureSide);
  t.rgba.resize(std::size_t(t.w) * t.h * 4);
  for (int y = 0; y < t.h; ++y) {
    // 64-bit product, so y x height cannot overflow int.
    const int sy = static_cast<int>(std::int64_t(y) * img.height / t.h);
    for (int x = 0; x < t.w; ++x) {
      const int sx = static_cast<int>(std::int64_t(x) * img.width / t.w);
      std::copy_n(&img.pixels[(std::size_t(sy) * img.width + sx) * 4], 4, &t.rgba[(std::size_t(y) * t.w + x) * 4]);
    }
  }
  return t;
}

// A triangle ready to draw: world corners, its colour (sRGB, shaded) and
// its distance towards the camera.
struct Tri {
  Vec3 p[3];
  float r, g, b, a;
  float depth;
};

// Holds references to the model and limits, which must outlive it. Call build first, then
// takeTriangles and the bounds. draw also uses it for expired.
class Builder {
 public:
  Builder(const ld::ModelData& model, const ModelPreviewLimits& limits, Clock::time_point deadline)
      : m_(model), limits_(limits), deadline_(deadline) {}

  // Collects mesh instances, counts triangles, and keeps every stride_-th triangle across all
  // primitives as one sequence. For example, 250000 triangles with a cap of 100000 gives a stride
  // of 3.
  bool build(std::string* error) {
    collectInstances();
    std::size_t total = 0;
    for (auto& [mesh, world] : instances_) {
      for (auto& prim : m_.meshes[mesh].primitives) total += triangleCount(prim);
    }
    if (total == 0) return fail(error, "the model has no triangles to draw");
    // Big models are thinned to an evenly spread subset.
    const std::size_t cap = std::max<std::size_t>(1, limits_.maxTriangles);
    // Ceiling division, so the kept count never exceeds cap.
    stride_ = (total + cap - 1) / cap;
    tris_.reserve(std::min(total, cap) + 1);
    std::size_t seen = 0;
    for (auto& [mesh, world] : instances_) {
      for (auto& prim : m_.meshes[mesh].primitives) {
        const std::size_t n = triangleCount(prim);
        if (n == 0) continue;
        // Offset of the next kept triangle inside this primitive, continuing the global sequence.
        // With stride 3 and seen = 10, first = 2, which is global triangle 12 and follows 9.
        const std::size_t first = (stride_ - seen % stride_) % stride_;
        seen += n;
        if (!addPrimitive(prim, world, first, n, error)) return false;
      }
    }
    // lo_ starts at +inf and hi_ at -inf, so this fails only when no corner passed usable().
    if (!(lo_.x <= hi_.x)) return fail(error, "the model has no vertices within drawing range");
    // Also empty when every kept triangle was degenerate or dropped by its alpha mask.
    if (tris_.empty()) return fail(error, "no triangle of the model faces the viewer");
    return true;
  }

  std::vector<Tri> takeTriangles() { return std::move(tris_); }
  Vec3 boundsMin() const { return lo_; }
  Vec3 boundsMax() const { return hi_; }
  bool expired() const { return Clock::now() > deadline_; }

 private:
  static bool fail(std::string* error, const std::string& why) {
    *error = why;
    return false;
  }

  // Indices count when present, otherwise positions. Triangles with 7 entries gives 2 (the
  // remainder is dropped); a strip or fan of 5 gives 3; other modes give 0.
  static std::size_t triangleCount(const ld::PrimitiveData& p) {
    const std::size_t n = p.indices.empty() ? p.positions.size() : p.indices.size();
    switch (p.mode) {
      case ld::PrimitiveMode::Triangles: return n / 3;
      case ld::PrimitiveMode::TriangleStrip:
      case ld::PrimitiveMode::TriangleFan: return n >= 3 ? n - 2 : 0;
      default: return 0;
    }
  }

  static Mat4 local(const ld::NodeData& n) {
    // Normalized, so a non-unit quaternion in the file cannot scale the node.
    Quat q = math::toQuat(n.rotation).normalized();
    return Mat4::compose(math::toVec3(n.translation), q, math::toVec3(n.scale));
  }

  // Out-of-range indices are skipped, and depth over 512 stops cyclic or very deep child lists. A
  // node listed under two parents yields two instances.
  void walk(int node, const Mat4& parent, int depth) {
    if (node < 0 || node >= int(m_.nodes.size()) || depth > 512) return;
    const auto& n = m_.nodes[node];
    Mat4 world = parent * local(n);
    if (n.mesh >= 0 && n.mesh < int(m_.meshes.size())) instances_.emplace_back(n.mesh, world);
    for (int child : n.children) walk(child, world, depth + 1);
  }

  // Without nodes, each mesh is drawn once untransformed. Without listed scene roots, every node
  // that no other node lists as a child is a root.
  void collectInstances() {
    if (m_.nodes.empty()) {
      for (std::size_t i = 0; i < m_.meshes.size(); ++i) instances_.emplace_back(int(i), Mat4{});
      return;
    }
    std::vector<int> roots = m_.sceneRoots;
    if (roots.empty()) {
      std::vector<char> isChild(m_.nodes.size(), 0);
      for (auto& n : m_.nodes) {
        for (int c : n.children) {
          if (c >= 0 && c < int(isChild.size())) isChild[c] = 1;
        }
      }
      for (std::size_t i = 0; i < m_.nodes.size(); ++i) {
        if (!isChild[i]) roots.push_back(int(i));
      }
    }
    for (int r : roots) walk(r, Mat4{}, 0);
  }

  // Caches each image by index, failures included, so a bad image is decoded at most once. Already
  // decoded images are only shrunk; encoded ones are decoded to 4 channels under the pixel limit
  // first.
  const Texture* texture(int image) {
    if (image < 0 || image >= int(m_.images.size())) return nullptr;
    auto it = textures_.find(image);
    if (it == textures_.end()) {
      const auto& img = m_.images[image];
      std::optional<Texture> t;
      if (img.decoded()) {
        t = shrink(img);
      } else if (!img.encoded.empty()) {
        ld::ImageOptions opt;
        opt.desiredChannels = 4;
        opt.limits.maxImagePixels = limits_.maxTexturePixels;
        auto decoded = ld::loadImage(img.encoded, img.mimeType, opt);
        if (decoded) t = shrink(*decoded);
      }
      it = textures_.emplace(image, std::move(t)).first;
    }
    return it->second ? &*it->second : nullptr;
  }

  // Base colour of one triangle (linear RGBA) from the material, the vertex
  // colours and the texture at the triangle's centre.
  ld::Vec4 colourOf(const ld::PrimitiveData& prim, const std::uint32_t v[3]) {
    ld::Vec4 c = kDefaultColour;
    const ld::MaterialData* mat =
        prim.material >= 0 && prim.material < int(m_.materials.size()) ? &m_.materials[prim.material] : nullptr;
    if (mat) c = mat->baseColorFactor;
    if (!prim.colors.empty()) {
      for (int k = 0; k < 4; ++k) {
        c[k] *= (prim.colors[v[0]][k] + prim.colors[v[1]][k] + prim.colors[v[2]][k]) / 3.0f;
      }
    }
    if (mat && mat->baseColorTexture.valid()) {
      // A texture transform's own texCoord, when set, takes precedence over the texture's.
      int set = mat->baseColorTexture.transform && mat->baseColorTexture.transform->texCoord >= 0
                    ? mat->baseColorTexture.transform->texCoord
                    : mat->baseColorTexture.texCoord;
      const auto& uvs = set == 1 ? prim.uv2 : prim.uvs;
      const Texture* tex = uvs.empty() ? nullptr : texture(mat->baseColorTexture.image);
      if (tex) {
        float u = (uvs[v[0]][0] + uvs[v[1]][0] + uvs[v[2]][0]) / 3.0f;
        float w = (uvs[v[0]][1] + uvs[v[1]][1] + uvs[v[2]][1]) / 3.0f;
        if (std::isfinite(u) && std::isfinite(w)) {
          // Wraps UVs into [0, 1): 1.25 becomes 0.25 and -0.25 becomes 0.75. With a 256-wide
          // texture, u = 0.25 samples x = 64.
          u -= std::floor(u);
          w -= std::floor(w);
          int x = std::clamp(static_cast<int>(u * tex->w), 0, tex->w - 1);
          int y = std::clamp(static_cast<int>(w * tex->h), 0, tex->h - 1);
          const std::uint8_t* px = &tex->rgba[(std::size_t(y) * tex->w + x) * 4];
          // Texture texels are stored as sRGB, while the colour here is linear.
          for (int k = 0; k < 3; ++k) c[k] *= math::srgbToLinear(px[k] / 255.0f);
          c[3] *= px[3] / 255.0f;
        }
      }
    }
    return c;
  }

  bool addPrimitive(const ld::PrimitiveData& prim, const Mat4& world, std::size_t first, std::size_t count,
                    std::string* error) {
    // A mirroring transform turns the front faces' winding round.
    const float flip = world.upper3().determinant() < 0 ? -1.0f : 1.0f;
    const ld::MaterialData* mat =
        prim.material >= 0 && prim.material < int(m_.materials.size()) ? &m_.materials[prim.material] : nullptr;
    const bool doubleSided = mat && mat->doubleSided;
    const auto index = [&](std::size_t k) -> std::uint32_t {
      return prim.indices.empty() ? static_cast<std::uint32_t>(k) : prim.indices[k];
    };
    std::size_t sinceCheck = 0;
    // t counts triangles within the primitive; only every stride_-th one from first is built.
    for (std::size_t t = first; t < count; t += stride_) {
      // The clock is read once per 4096 triangles rather than for each one.
      if (++sinceCheck == 4096) {
        sinceCheck = 0;
        if (expired()) return fail(error, "drawing the model took too long");
      }
      std::uint32_t v[3];
      switch (prim.mode) {
        case ld::PrimitiveMode::TriangleStrip:
          // Odd strip triangles swap their first two corners, so every triangle keeps the same
          // winding. For example, t = 1 uses indices 2, 1, 3.
          v[0] = index(t % 2 ? t + 1 : t);
          v[1] = index(t % 2 ? t : t + 1);
          v[2] = index(t + 2);
          break;
        case ld::PrimitiveMode::TriangleFan:
          v[0] = index(0);
          v[1] = index(t + 1);
          v[2] = index(t + 2);
          break;
        default:
          v[0] = index(3 * t);
          v[1] = index(3 * t + 1);
          v[2] = index(3 * t + 2);
      }
      Tri tri;
      bool ok = true;
      for (int k = 0; k < 3; ++k) {
        tri.p[k] = world.transformPoint(math::toVec3(prim.positions[v[k]]));
        ok = ok && usable(tri.p[k]);
      }
      if (!ok) continue;
      // Bounds take every usable corner, including those of triangles culled below.
      for (auto& p : tri.p) {
        lo_ = math::vmin(lo_, p);
        hi_ = math::vmax(hi_, p);
      }
      Vec3 n = math::cross(tri.p[1] - tri.p[0], tri.p[2] - tri.p[0]) * flip;
      // Scaled down first: the squared length of a big triangle's normal
      // would overflow.
      const float largest = std::max({std::fabs(n.x), std::fabs(n.y), std::fabs(n.z)});
      // Drops degenerate triangles with a zero normal, and normals that overflowed.
      if (!(largest > 0) || !std::isfinite(largest)) continue;
      n = n / largest;
      n = n / math::length(n);
      // Back faces are dropped unless the material is double-sided. Then the normal is turned
      // round so lighting uses the visible side.
      if (math::dot(n, kToCamera) < 0) {
        if (!doubleSided) continue;
        n = -n;
      }
      ld::Vec4 c = colourOf(prim, v);
      // Mask: below the cutoff the triangle is dropped, otherwise it is opaque. Opaque or no
      // material: alpha 1. Blend keeps its alpha.
      if (mat && mat->alphaMode == ld::AlphaMode::Mask) {
        if (c[3] < mat->alphaCutoff) continue;
        c[3] = 1;
      } else if (!mat || mat->alphaMode == ld::AlphaMode::Opaque) {
        c[3] = 1;
      }
      const float light = mat && mat->unlit ? 1.0f : kAmbient + (1 - kAmbient) * std::max(0.0f, math::dot(n, kToLight));
      const auto channel = [&](float x) {
        // NaN or infinite channels become 0. Results are clamped to [0, 1] and converted to sRGB
        // for Cairo.
        return math::linearToSrgb(std::clamp(std::isfinite(x) ? x * light : 0.0f, 0.0f, 1.0f));
      };
      tri.r = channel(c[0]);
      tri.g = channel(c[1]);
      tri.b = channel(c[2]);
      tri.a = std::clamp(std::isfinite(c[3]) ? c[3] : 1.0f, 0.0f, 1.0f);
      // Set later by draw once the centre of the bounds is known.
      tri.depth = 0;
      tris_.push_back(tri);
    }
    return true;
  }

  // Reference to the loaded model. render frees the model after build, so only bounds and deadline
  // may be used afterwards.
  const ld::ModelData& m_;
  const ModelPreviewLimits& limits_;
  Clock::time_point deadline_;
  std::vector<std::pair<int, Mat4>> instances_;
  std::map<int, std::optional<Texture>> textures_;
  std::vector<Tri> tris_;
  std::size_t stride_ = 1;
  // Start inverted so the first usable corner sets both bounds.
  Vec3 lo_{INFINITY, INFINITY, INFINITY};
  Vec3 hi_{-INFINITY, -INFINITY, -INFINITY};
};

// Draws the triangles on a transparent side x side square, farthest first.
Surface draw(std::vector<Tri>& tris, Vec3 lo, Vec3 hi, int side, const Builder& clock, std::string* error) {
  if (clock.expired()) {
    *error = "drawing the model took too long";
    return nullptr;
  }
  // Orthographic camera looking along -kToCamera with world Y up. right and up span the picture
  // plane.
  const Vec3 right = math::normalize(math::cross(-kToCamera, Vec3{0, 1, 0}));
  const Vec3 up = math::cross(right, -kToCamera);
  const Vec3 centre = (lo + hi) * 0.5f;
  // Fitted to the outline of what is drawn: the corners of the bounding box
  // would leave a round model small in its square.
  double minX = INFINITY, maxX = -INFINITY, minY = INFINITY, maxY = -INFINITY;
  for (const auto& t : tris) {
    for (const auto& p : t.p) {
      Vec3 d = p - centre;
      double x = math::dot(d, right), y = math::dot(d, up);
      minX = std::min(minX, x), maxX = std::max(maxX, x);
      minY = std::min(minY, y), maxY = std::max(maxY, y);
    }
  }
  const double extent = std::max(maxX - minX, maxY - minY);
  if (!(extent > 0) || !std::isfinite(extent)) {
    *error = "the model has no size to draw";
    return nullptr;
  }
  // Pixels per model unit. For example, side 2160 and extent 10 give 2160 x 0.88 / 10 = 190.08.
  const double scale = side * (1 - 2 * kMargin) / extent;
  const double midX = (minX + maxX) / 2, midY = (minY + maxY) / 2;
  // Depth is the centroid's distance towards the camera. An ascending sort puts the farthest
  // triangles first, so nearer ones paint over them.
  for (auto& t : tris) t.depth = math::dot((t.p[0] + t.p[1] + t.p[2]) * (1.0f / 3) - centre, kToCamera);
  std::sort(tris.begin(), tris.end(), [](const Tri& a, const Tri& b) { return a.depth < b.depth; });

  Surface surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, side, side));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
    *error = "cannot allocate the picture";
    return nullptr;
  }
  cairo_t* cr = cairo_create(surface.get());
  // No edge blending: neighbouring triangles meet without seams; the picture
  // is drawn at twice its size and shrunk, which smooths the outline.
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  std::size_t sinceCheck = 0;
  for (const auto& t : tris) {
    // The clock is checked once per 1024 filled triangles.
    if (++sinceCheck == 1024) {
      sinceCheck = 0;
      if (clock.expired()) {
        cairo_destroy(cr);
        *error = "drawing the model took too long";
        return nullptr;
      }
    }
    for (int k = 0; k < 3; ++k) {
      Vec3 d = t.p[k] - centre;
      double x = side / 2.0 + (math::dot(d, right) - midX) * scale;
      // Minus, because Cairo's y grows downwards while up grows upwards.
      double y = side / 2.0 - (math::dot(d, up) - midY) * scale;
      if (k == 0) {
        cairo_move_to(cr, x, y);
      } else {
        cairo_line_to(cr, x, y);
      }
    }
    cairo_close_path(cr);
    cairo_set_source_rgba(cr, t.r, t.g, t.b, t.a);
    cairo_fill(cr);
  }
  cairo_destroy(cr);
  cairo_surface_flush(surface.get());
  return surface;
}

std::string lowered(std::string s) {
  // The unsigned char cast keeps std::tolower defined for bytes above 127.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::vector<ScaledImage> render(ld::Bytes& bytes, const std::string& format, bool thumbnails, bool previews,
                                const ModelPreviewLimits& limits, Clock::time_point started, std::string* error) {
  const auto deadline = started + limits.maxTime;
  ld::LoadOptions options;
  // Textures stay encoded until colourOf needs one, which keeps memory low.
  options.decodeImages = false;  // only base colour textures are decoded, shrunk, one at a time
  options.limits.maxBufferBytes = limits.maxFileBytes;
  options.limits.maxTotalBytes = limits.maxDecodedBytes;
  auto model = ld::loadModel(bytes, format, options);
  // The file bytes are released as soon as the model is built from them.
  bytes = {};
  if (!model) {
    *error = "unreadable model: " + model.error;
    return {};
  }
  Builder builder(*model, limits, deadline);
  if (!builder.build(error)) return {};
  std::vector<Tri> tris = builder.takeTriangles();
  // From here the builder is used only for its bounds and deadline, which do not read the model.
  model.value.reset();  // the picture needs only the triangles now

  std::vector<std::pair<const char*, int>> wanted;
  if (thumbnails) {
    for (int s : kThumbnailSizes) wanted.emplace_back("thumbnail", s);
  }
  if (previews) {
    for (int s : kPreviewSizes) wanted.emplace_back("preview", s);
  }
  if (wanted.empty()) {
    *error = "no pictures asked for";
    return {};
  }
  int largest = 0;
  for (auto& w : wanted) largest = std::max(largest, w.second);
  // Drawn once at twice the largest wanted size, then shrunk to each size. Thumbnails alone give
  // 256; with previews it is 2160.
  Surface picture = draw(tris, builder.boundsMin(), builder.boundsMax(), 2 * largest, builder, error);
  if (!picture) return {};
  std::vector<ScaledImage> out;
  for (auto& [name, s] : wanted) out.push_back({name, std::to_string(s), scaledPng(picture.get(), s)});
  return out;
}

// The reader's answer through the pipe: 'K' and the pictures (each field a
// 32-bit length and its bytes), or 'E' and the error.
void putField(std::string& out, const std::string& field) {
  // The length is written in host byte order; only parent and child of one process read it.
  const auto n = static_cast<std::uint32_t>(field.size());
  out.append(reinterpret_cast<const char*>(&n), sizeof n);
  out.append(field);
}

bool takeField(const std::string& in, std::size_t& at, std::string& field) {
  std::uint32_t n = 0;
  // Checks the remaining room before each read, so a short answer ends parsing instead of reading
  // past the end.
  if (in.size() - at < sizeof n) return false;
  std::memcpy(&n, in.data() + at, sizeof n);
  at += sizeof n;
  if (in.size() - at < n) return false;
  field.assign(in, at, n);
  at += n;
  return true;
}

std::string encodeAnswer(const std::vector<ScaledImage>& images, const std::string& error) {
  // An empty list is always sent as an error, with a default text when the child gave none.
  if (images.empty()) return "E" + (error.empty() ? std::string("no pictures") : error);
  std::string out = "K";
  for (const auto& img : images) {
    putField(out, img.name);
    putField(out, img.queryParam);
    putField(out, img.png);
  }
  return out;
}

std::vector<ScaledImage> decodeAnswer(const std::string& in, std::string* error) {
  if (!in.empty() && in[0] == 'E') {
    *error = in.substr(1);
    return {};
  }
  std::vector<ScaledImage> out;
  std::size_t at = 1;
  // An answer not starting with 'K' runs no loop, and parsing stops at the first incomplete field.
  while (!in.empty() && in[0] == 'K' && at < in.size()) {
    ScaledImage img;
    if (!takeField(in, at, img.name) || !takeField(in, at, img.queryParam) || !takeField(in, at, img.png)) break;
    out.push_back(std::move(img));
  }
  // Covers an empty pipe (a child that died silently), trailing bytes and a 'K' without pictures.
  if (out.empty() || at != in.size()) {
    *error = "the model reader gave no usable answer";
    return {};
  }
  return out;
}

void writeAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Gives up on any error or a zero write; the parent sees the incomplete answer.
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Address space already mapped: the child inherits the parent's mappings,
// so its limit is counted on top of them.
std::uint64_t mappedBytes() {
  // The first statm field is the total program size in pages, multiplied by the page size. On any
  // failure it gives 0, and the limit is maxMemoryBytes alone.
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[128] = {};
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return 0;
  return std::strtoull(text, nullptr, 10) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

[[noreturn]] void runChild(int out, pid_t parent, const std::function<std::vector<ScaledImage>(std::string*)>& work,
                           const ModelPreviewLimits& limits) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Catches a parent that ended before prctl was set.
  if (::getppid() != parent) ::_exit(1);
  // Sockets and files of the service are not the reader's to keep open (a
  // restarted service must be able to listen again at once).
  if (out > 3) ::close_range(3, static_cast<unsigned>(out) - 1, 0);
  ::close_range(static_cast<unsigned>(out) + 1, ~0u, 0);
  rlimit memory{};
  // Allocation beyond this fails inside the child, usually as std::bad_alloc, which is reported
  // below.
  memory.rlim_cur = memory.rlim_max = mappedBytes() + limits.maxMemoryBytes;
  ::setrlimit(RLIMIT_AS, &memory);
  // CPU seconds are maxTime plus 2: for 10 s, 12. Going past the soft limit sends SIGXCPU, which
  // the parent reports as too slow.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limits.maxTime).count() + 2;
  rlimit cpu{};
  cpu.rlim_cur = cpu.rlim_max = static_cast<rlim_t>(seconds);
  ::setrlimit(RLIMIT_CPU, &cpu);
  std::string answer;
  try {
    std::string why;
    auto images = work(&why);
    answer = encodeAnswer(images, why);
  } catch (const std::bad_alloc&) {
    answer = "Eout of memory";
  } catch (...) {
    answer = "Ereader failed";
  }
  // _exit skips destructors and exit handlers copied from the service.
  writeAll(out, answer);
  ::_exit(0);
}

// Runs the reader in a child process: a fault in a parser ends only the
// child, and its memory and time are bounded by the system, not by trust in
// the parsers' own checks.
std::vector<ScaledImage> isolated(const std::function<std::vector<ScaledImage>(std::string*)>& work,
                                  const ModelPreviewLimits& limits, Clock::time_point started, std::string* error) {
  int fds[2];
  // CLOEXEC keeps the pipe out of any program either process might start.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    *error = std::string("cannot start the model reader: ") + std::strerror(errno);
    return {};
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    *error = std::string("cannot start the model reader: ") + std::strerror(errno);
    ::close(fds[0]);
    ::close(fds[1]);
    return {};
  }
  if (pid == 0) {
    ::close(fds[0]);
    // runChild never returns.
    runChild(fds[1], parent, work, limits);
  }
  ::close(fds[1]);
  // A little past the child's own deadline, so that it can say why it stops.
  const auto deadline = started + limits.maxTime + std::chrono::seconds(1);
  // At most 64 MiB of answer is read from the child.
  constexpr std::size_t kMaxAnswer = 64u << 20;
  std::string answer;
  bool timedOut = false, tooLong = false;
  char buffer[1 << 16];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    // Waits in slices of at most one second until the deadline.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // 0 means end of file: the child wrote everything or died.
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
    if (answer.size() > kMaxAnswer) {
      tooLong = true;
      break;
    }
  }
  ::close(fds[0]);
  // The child is killed only when the parent stops reading early. waitpid below always reaps it,
  // so no zombie remains.
  if (timedOut || tooLong) ::kill(pid, SIGKILL);
  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  // Both the parent's deadline and the CPU limit count as taking too long.
  if (timedOut || (waited == pid && WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU)) {
    *error = "drawing the model took too long";
    return {};
  }
  if (tooLong) {
    *error = "the model reader's answer was too large";
    return {};
  }
  // For example, a crash in a parser ends here with the signal's name.
  if (waited == pid && WIFSIGNALED(status)) {
    *error = std::string("the model reader stopped: ") + ::strsignal(WTERMSIG(status));
    return {};
  }
  return decodeAnswer(answer, error);
}
}  // namespace

std::string modelFormat(const std::string& mimeType, const std::string& fileName) {
  static const std::pair<const char*, const char*> byMime[] = {
      {"model/gltf-binary", "glb"}, {"model/gltf+json", "gltf"}, {"model/obj", "obj"},
      {"model/fbx", "fbx"},         {"model/ply", "ply"},        {"model/draco", "drc"},
  };
  // Parameters are cut off and case ignored: "Model/GLTF-Binary; x=y" gives "glb".
  const std::string mime = lowered(mimeType.substr(0, mimeType.find(';')));
  for (auto& [m, format] : byMime) {
    if (mime == m) return format;
  }
  // Another declared kind (an image, a script) is not read as a model.
  if (!mime.empty() && mime != "application/octet-stream" && mime.rfind("model/", 0) != 0) return {};
  const auto dot = fileName.rfind('.');
  if (dot == std::string::npos) return {};
  std::string ext = lowered(fileName.substr(dot + 1));
  return ld::isModelFormat(ext) ? ext : std::string();
}

std::vector<ScaledImage> makeModelImages(const std::filesystem::path& file, const std::string& format,
                                         bool thumbnails, bool previews, std::string* error,
                                         const ModelPreviewLimits& limits) {
  // Taken first, so one deadline covers reading, loading, drawing and the parent's wait.
  const auto started = Clock::now();
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  if (ec) {
    *error = "cannot read the stored file";
    return {};
  }
  // Checked here, before the fork, using only the size on disk.
  if (size > limits.maxFileBytes) {
    *error = "model too large for a preview (" + std::to_string(size) + " bytes; at most " +
             std::to_string(limits.maxFileBytes) + ")";
    return {};
  }
  // Read in the child, so the service keeps none of the file in memory;
  // plain system calls, as another thread may have held a library's lock
  // at the fork.
  const auto work = [&](std::string* why) -> std::vector<ScaledImage> {
    // Runs in the child, where the captured references point into its copy of the parent's memory.
    ld::Bytes bytes(size);
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    std::size_t done = 0;
    while (fd >= 0 && done < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    if (fd >= 0) ::close(fd);
    if (done != bytes.size()) {
      *why = "cannot read the stored file";
      return {};
    }
    return render(bytes, format, thumbnails, previews, limits, started, why);
  };
  return isolated(work, limits, started, error);
}

}  // namespace q::server
