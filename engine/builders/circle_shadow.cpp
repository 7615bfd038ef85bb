#include "engine/builders/circle_shadow.hpp"

#include <cmath>
#include <mutex>

namespace q::builders {

using namespace q::render;

TexturePtr circleShadowTexture() {
  static std::once_flag once;
  static TexturePtr texture;
  std::call_once(once, [] {
    const int n = kCircleShadowTextureSize;
    std::vector<uint8_t> px(static_cast<size_t>(n) * n * 4, 0);
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) {
        float dx = (x + 0.5f) / n * 2 - 1, dy = (y + 0.5f) / n * 2 - 1;
        float r = std::min(1.0f, std::sqrt(dx * dx + dy * dy));
        float a = 1 - r * r * (3 - 2 * r);  // smoothstep falloff
        px[(static_cast<size_t>(y) * n + x) * 4 + 3] = static_cast<uint8_t>(std::lround(a * 255));
      }
    texture = Texture::fromRgba8(n, n, std::move(px), false);
    texture->name = "Circle shadow";
  });
  return texture;
}

namespace {

GeometryPtr downwardSquare(float size) {
  GeometryPtr g = makePlane(size, size);
  // The plane lies in xy facing +z. Swapping y and z lays it in xz, and
  // as a mirror it also flips the winding, so its front faces −y.
  auto& pos = g->attr(Attrib::Position).data;
  for (size_t i = 0; i + 2 < pos.size(); i += 3) {
    float y = pos[i + 1], z = pos[i + 2];
    pos[i + 1] = z;
    pos[i + 2] = y;
  }
  auto& nrm = g->attr(Attrib::Normal).data;
  for (size_t i = 0; i + 2 < nrm.size(); i += 3) {
    nrm[i] = 0;
    nrm[i + 1] = -1;
    nrm[i + 2] = 0;
  }
  g->markChanged();
  g->computeBounds();
  return g;
}

float cleanSize(float size) { return std::isfinite(size) && size > 0 ? size : 0; }
float cleanStrength(float s) { return std::isfinite(s) ? std::clamp(s, 0.0f, 1.0f) : 1.0f; }

}  // namespace

std::shared_ptr<Mesh> makeCircleShadow(float size, float strength) {
  auto material = std::make_shared<Material>(MaterialType::Basic);
  material->name = "Circle shadow";
  material->color = {0, 0, 0};
  material->transparent = true;
  material->depthWrite = false;
  material->side = Side::Double;
  material->setTexture(Channel::Albedo, circleShadowTexture());
  material->channel(Channel::Albedo).sampler.wrapS = Wrap::ClampToEdge;
  material->channel(Channel::Albedo).sampler.wrapT = Wrap::ClampToEdge;
  // A unit square scaled by `size`, so a new size needs no new geometry.
  auto mesh = std::make_shared<Mesh>(downwardSquare(1), material);
  mesh->name = "CircleShadow";
  updateCircleShadow(*mesh, size, strength);
  return mesh;
}

void updateCircleShadow(Mesh& mesh, float size, float strength) {
  float s = cleanSize(size);
  // A zero scale would make a singular matrix; a tiny one draws nothing.
  s = std::max(s, 1e-6f);
  mesh.scale = Vec3{s, 1, s};
  if (mesh.material) mesh.material->opacity = cleanStrength(strength);
}

}  // namespace q::builders
