#include "engine/builder.hpp"

#include <cstdlib>

#include "core/log.hpp"
#include "engine/engine.hpp"
#include "engine/loading/instances/scene_instance.hpp"
#include "engine/loading/instances/texture_instance.hpp"
#include "engine/loading/item_instance.hpp"
#include "engine/loading/loading_manager.hpp"
#include "engine/render/scene.hpp"
#include "engine/render/texture.hpp"
#include "engine/scene/scene_graph.hpp"
#include "engine/scene/sg_item.hpp"
#include "platform/model/content.hpp"
#include "platform/model/item_repo.hpp"

namespace q::engine {

namespace {

math::Vec3 hexColor(const std::string& text) {
  std::string h = !text.empty() && text[0] == '#' ? text.substr(1) : text;
  unsigned long v = h.size() == 6 ? std::strtoul(h.c_str(), nullptr, 16) : 0;
  return {((v >> 16) & 255) / 255.0f, ((v >> 8) & 255) / 255.0f, (v & 255) / 255.0f};
}

}  // namespace

Json transformAt(math::Vec3 position) {
  Json pos = Json::object();
  pos["x"] = position.x;
  pos["y"] = position.y;
  pos["z"] = position.z;
  Json rot = Json::object();
  rot["w"] = 1;
  rot["x"] = 0;
  rot["y"] = 0;
  rot["z"] = 0;
  Json scale = Json::object();
  scale["x"] = 1;
  scale["y"] = 1;
  scale["z"] = 1;
  Json t = Json::object();
  t["position"] = std::move(pos);
  t["rotation"] = std::move(rot);
  t["scale"] = std::move(scale);
  return t;
}

SceneBuilder::SceneBuilder(Engine& engine, SceneGraphCollection& collection)
    : engine_(engine), collection_(collection) {}

SceneBuilder::~SceneBuilder() = default;

Task<SceneGraph*> SceneBuilder::graph() {
  if (SceneGraph* g = collection_.editedSceneGraph()) co_return g;
  model::PreparedItem* item = engine_.itemRepo().createItem("Scene");
  std::string ref = "GENERATED";
  std::string type = "Scene";
  InstanceOptions io;
  Json values;
  owner_ = co_await engine_.loadingManager().load(ref, item, type, io, values);
  auto* si = dynamic_cast<SceneInstance*>(owner_.get());
  SceneGraph* raw = si ? si->sceneGraph() : nullptr;
  if (raw) {
    if (!raw->root()) co_await raw->createFromSceneItem(owner_.get());
    collection_.addSceneGraph(raw, true);
  } else {
    auto g = std::make_unique<SceneGraph>(engine_);
    raw = g.get();
    co_await raw->createFromSceneItem(owner_.get());
    collection_.addSceneGraph(std::move(g), true);
  }
  collection_.setEditedSceneGraph(raw);
  if (!collection_.primarySceneGraph()) collection_.setPrimarySceneGraph(raw);
  co_return raw;
}

Task<SgItem*> SceneBuilder::addEntity(std::string type, Json fieldValues, SgItem* parent) {
  SceneGraph* g = co_await graph();
  if (!g) co_return nullptr;
  model::Block* parentBlock = parent ? parent->block() : nullptr;
  SgItem* node = co_await g->createBlock(type, fieldValues, parentBlock);
  co_return node;
}

Task<SgItem*> SceneBuilder::addCamera(math::Vec3 position, SgItem* parent, std::string mode) {
  Json v = Json::object();
  v["Transform"] = transformAt(position);
  v["Mode"] = mode;
  std::string type = "Camera";
  SgItem* node = co_await addEntity(type, v, parent);
  co_return node;
}

Task<SgItem*> SceneBuilder::addLightsource(LightOptions o) {
  Json v = Json::object();
  v["Transform"] = transformAt(o.position);
  v["Intensity"] = o.intensity;
  v["CastShadows"] = o.castShadows;
  v["Type"] = o.type;
  v["ShadowSize"] = o.shadowSize;
  std::string type = "Lightsource";
  SgItem* node = co_await addEntity(type, v, nullptr);
  co_return node;
}

namespace {

// The fields every shown item shares: its link and its shadow flags.
Json linkedWithShadows(const char* link, const model::PreparedItem* item, bool castShadow, bool receiveShadow) {
  Json v = Json::object();
  v[link] = item ? Json(item->id) : Json();
  v["CastShadow"] = castShadow;
  v["ReceiveShadow"] = receiveShadow;
  return v;
}

}  // namespace

Task<SgItem*> SceneBuilder::addMesh(MeshOptions o) {
  return addEntity("Mesh", linkedWithShadows("Mesh", o.meshItem, o.castShadow, o.receiveShadow), nullptr);
}

Task<SgItem*> SceneBuilder::addSphere(SphereOptions o) {
  Json v = linkedWithShadows("Material", o.materialItem, o.castShadow, o.receiveShadow);
  v["WidthSegments"] = o.widthSegments;
  v["HeightSegments"] = o.heightSegments;
  return addEntity("Sphere", std::move(v), nullptr);
}

Task<SgItem*> SceneBuilder::addBox(BoxOptions o) {
  return addEntity("Box", linkedWithShadows("Material", o.materialItem, o.castShadow, o.receiveShadow), nullptr);
}

void SceneBuilder::setGradientBackground(const std::string& top, const std::string& bottom) {
  SceneGraph* g = collection_.editedSceneGraph();
  if (!g || !g->scene()) return;
  const math::Vec3 a = hexColor(top), b = hexColor(bottom);
  constexpr int kHeight = 256;
  std::vector<uint8_t> px(2 * kHeight * 4);
  for (int y = 0; y < kHeight; ++y) {
    math::Vec3 c = math::lerp(a, b, static_cast<float>(y) / (kHeight - 1));
    for (int x = 0; x < 2; ++x) {
      uint8_t* p = &px[(y * 2 + x) * 4];
      p[0] = static_cast<uint8_t>(c.x * 255 + 0.5f);
      p[1] = static_cast<uint8_t>(c.y * 255 + 0.5f);
      p[2] = static_cast<uint8_t>(c.z * 255 + 0.5f);
      p[3] = 255;
    }
  }
  g->scene()->backgroundTexture = render::Texture::fromRgba8(2, kHeight, std::move(px));
}

void SceneBuilder::setBackgroundFromInstance(ItemInstance* image) {
  SceneGraph* g = collection_.primarySceneGraph();
  if (!g) g = collection_.editedSceneGraph();
  if (!image || !g || !g->scene()) return;
  auto* tex = dynamic_cast<TextureInstance*>(image);
  if (!tex || !tex->texture()) {
    log::warn("No picture to show as the background for " + image->getName());
    return;
  }
  g->scene()->backgroundTexture = tex->texture();
}

}  // namespace q::engine
