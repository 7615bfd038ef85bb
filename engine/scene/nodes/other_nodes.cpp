// Scene root, Group, Prefab, Lod, Billboard, Sky, CircleShadow and the
// types whose subsystems arrive later; the type table.
#include <algorithm>
#include <cmath>
#include <mutex>

#include "core/log.hpp"
#include "engine/builders/billboard.hpp"
#include "engine/builders/circle_shadow.hpp"
#include "engine/builders/lod.hpp"
#include "engine/builders/sky.hpp"
#include "engine/loading/item_instance.hpp"
#include "engine/render/scene.hpp"
#include "engine/loading/instances/material_instance.hpp"
#include "engine/loading/instances/other_instances.hpp"
#include "engine/loading/instances/scene_instance.hpp"
#include "engine/scene/nodes/nodes.hpp"
#include "engine/scene/scene_graph.hpp"
#include "platform/model/content.hpp"

namespace q::engine {

namespace {
// Maps NaN or infinite numbers to the given default. Finite values are narrowed to float as they
// are.
float finiteOr(double v, float def) { return std::isfinite(v) ? static_cast<float>(v) : def; }
}  // namespace

// ---- Scene

Task<void> SceneNode::build() { co_return; }

// ---- types shown later

Task<void> PlaceholderNode::build() {
  // Resets first so that a rebuild drops entries for fields the block no longer has.
  fields_ = Json::object();
  // Only Attribute and Link fields are kept. A resolved link is stored as the linked item's id,
  // and an unresolved one as its raw field value.
  for (const auto& f : block_->fields.fields)
    if (f.fieldSpec && f.fieldSpec->kind == model::FieldKind::Attribute) fields_[f.name()] = f.value;
    else if (f.fieldSpec && f.fieldSpec->kind == model::FieldKind::Link) fields_[f.name()] = f.linked ? Json(f.linked->id) : f.value;
  co_return;
}

// Every field change is absorbed by recording it in fields_. Nothing is shown, so there is never
// anything to rebuild, and this always returns true.
bool PlaceholderNode::updateEvent(const std::string& field, const Json& value, const std::string& type,
                                  const Json& oldValue) {
  if (SgItem::updateEvent(field, value, type, oldValue)) return true;
  fields_[field] = value;
  return true;
}

// ---- Prefab

namespace {
// Walks up through the graphs that host prefabs: this graph, then the graph of the Prefab node
// showing it, and so on. It reports whether any of them belongs to itemId. The walk stops after 64
// levels so a cyclic chain cannot loop forever.
bool showsItemAbove(const SceneGraph& graph, const std::string& itemId) {
  const SceneGraph* g = &graph;
  for (int guard = 0; g && guard < 64; ++guard) {
    if (g->item() && g->item()->id == itemId) return true;
    g = g->prefabNode() ? &g->prefabNode()->sceneGraph() : nullptr;
  }
  return false;
}
}  // namespace

// Detaches the shown graph's root and prefab link before the graph or instance is released, so the
// shown graph is not left pointing at this node.
void PrefabNode::destroyObjects() {
  if (shown_) {
    if (shown_->root()) shown_->root()->setParentLink(nullptr);
    shown_->setPrefabNode(nullptr);
  }
  shown_ = nullptr;
  ownGraph_.reset();
  instance_.reset();
  SgItem::destroyObjects();
}

Task<void> PrefabNode::build() {
  // life_ is copied so each resume after a co_await can check whether the node was destroyed
  // meanwhile.
  auto life = life_;
  model::PreparedItem* item = linkedItem("Prefab");
  if (!item) {
    // With no linked item, a resource held from an earlier build is freed and the node shows
    // nothing.
    if (hasResource("prefab")) freeResource("prefab");
    co_return;
  }
  // Refuses an item that is already shown somewhere up the chain; otherwise a prefab containing
  // itself would nest without end.
  if (showsItemAbove(graph_, item->id)) {
    log::warn("Prefab " + item->name + " (" + item->id + ") contains itself; block " + getId() + " of item " +
              graph_.itemId() + " shows nothing");
    co_return;
  }
  // A private instance: every Prefab node has its own copy and node tree.
  auto instance = co_await loadItemResource("prefab", item, "Scene|Prefab", true);
  // Either the node was destroyed during loading or the load yielded nothing; both end the build
  // with no object.
  if (!*life || !instance) co_return;
  instance_ = instance;
  // The graph to show is looked up in three steps: the graph registered for the instance, then a
  // SceneInstance's own graph, then (below) a graph owned by this node.
  SceneGraph* shown = SceneGraph::ofSceneItem(instance.get());
  if (auto* si = dynamic_cast<SceneInstance*>(instance.get()); si && !shown) shown = si->sceneGraph();
  // The graph exists but is still empty, so it is filled here with this node as its host prefab.
  if (shown && !shown->root()) {
    // The instance's graph is built from its blocks here, inside this node.
    shown->setPrefabNode(this);
    co_await shown->createFromSceneItem(instance.get());
    if (!*life) co_return;
  }
  // No graph exists anywhere, so ownGraph_ holds one; destroyObjects releases it.
  if (!shown) {
    ownGraph_ = std::make_unique<SceneGraph>(engine_);
    ownGraph_->setPrefabNode(this);
    co_await ownGraph_->createFromSceneItem(instance.get());
    if (!*life) co_return;
    shown = ownGraph_.get();
  }
  shown_ = shown;
  shown->setPrefabNode(this);
  // Links the shown root to this node so the shown tree reads as this node's child.
  if (shown->root()) shown->root()->setParentLink(this);
  if (auto scene = shown->scene()) {
    scene->name = "Prefab: '" + item->name + "'";
    setObject(scene);
  }
}

bool PrefabNode::updateEvent(const std::string& field, const Json& value, const std::string& type,
                             const Json& oldValue) {
  if (SgItem::updateEvent(field, value, type, oldValue)) return true;
  // A new Prefab link means a different item, so the whole node is rebuilt.
  if (field == "Prefab") {
    requestRecreate();
    return true;
  }
  return false;
}

// ---- Lod

Task<void> LodNode::build() {
  // Distances come from a text list. When the field is unset, the default gives six levels
  // starting at 0.
  distances_ = builders::parseLodDistances(text("Distances", "0,2,4,6,8,10"));
  auto lod = std::make_shared<render::Group>();
  lod->name = "LOD";
  setObject(lod);
  refreshLevels();
  co_return;
}

// Pairs each child index with its switch distance, as builders::lodLevels computes from distances_
// and the current child count.
std::vector<std::pair<int, double>> LodNode::levels() const {
  std::vector<std::pair<int, double>> out;
  for (const auto& l : builders::lodLevels(distances_, static_cast<int>(children_.size())))
    out.emplace_back(l.child, l.distance);
  return out;
}

// Before the object exists there is nothing to attach to. Each child container not yet under the
// LOD group is moved there. chosen_ is cleared until the next beforeRender picks a level.
void LodNode::refreshLevels() {
  if (!object_) return;
  for (auto& c : children_)
    if (c->getContainer()->parent() != object_.get()) object_->add(c->getContainer());
  chosen_ = -1;
}

// Runs every frame. A Camera's zoom takes part in choosing the level; any other object counts as
// zoom 1.
void LodNode::beforeRender(const render::Object3D* camera) {
  if (!object_ || !camera || children_.empty()) return;
  auto levels = builders::lodLevels(distances_, static_cast<int>(children_.size()));
  float zoom = 1;
  if (auto* cam = dynamic_cast<const render::Camera*>(camera)) zoom = cam->zoom;
  double distance = math::distance(camera->worldPosition(), getWorldPosition());
  int index = builders::chooseLodLevel(levels, distance, zoom);
  // An index of -1 from chooseLodLevel hides every child.
  chosen_ = index >= 0 ? levels[std::size_t(index)].child : -1;
  // Only the chosen child is visible, and only if it is rendered itself. For example, with chosen_
  // = 1 and three children, children 0 and 2 are hidden.
  for (std::size_t i = 0; i < children_.size(); ++i)
    children_[i]->getContainer()->visible = int(i) == chosen_ && children_[i]->isRendered();
}

bool LodNode::updateEvent(const std::string& field, const Json& value, const std::string& type, const Json& oldValue) {
  if (SgItem::updateEvent(field, value, type, oldValue)) return true;
  if (field == "Distances") {
    // A non-string value parses as an empty list rather than failing.
    distances_ = builders::parseLodDistances(value.is_string() ? value.get<std::string>() : std::string());
    refreshLevels();
    return true;
  }
  return false;
}

// ---- Billboard

namespace {
// A non-object keeps the whole default. Any channel that is missing, non-numeric or not finite
// keeps its own default; for example, {"r":1} with default alpha 0.5 gives alpha 0.5.
builders::LabelColor labelColor(const Json& v, builders::LabelColor def) {
  if (!v.is_object()) return def;
  auto c = [&](const char* k, double d) {
    auto it = v.find(k);
    return it != v.end() && it->is_number() && std::isfinite(it->get<double>()) ? it->get<double>() : d;
  };
  return {c("r", def.r), c("g", def.g), c("b", def.b), c("a", def.a)};
}
}  // namespace

Task<void> BillboardNode::build() {
  // The life copy guards each resume after the two awaits below.
  auto life = life_;
  std::shared_ptr<render::Material> material;
  if (auto* item = linkedItem("Material")) {
    auto instance = co_await loadItemResource("material", item, "Material");
    if (!*life) co_return;
    if (auto* src = dynamic_cast<MaterialInstance*>(instance.get())) material = src->material();
  }
  builders::TypefacePtr font;
  if (auto* fontItem = linkedItem("Font")) {
    auto instance = co_await loadItemResource("font", fontItem, "Font");
    if (!*life) co_return;
    // An empty or unreadable font file leaves font null, so the default font is used. A parse
    // error is logged, not thrown.
    if (auto* src = dynamic_cast<FileInstance*>(instance.get()); src && !src->bytes().empty()) {
      try {
        font = builders::Typeface::fromFontBytes(src->bytes());
      } catch (const std::exception& e) {
        log::warn(std::string("Error loading font, using default font: ") + e.what());
      }
    }
  }
  // A linked material keeps the 1×1 size. Only a drawn label replaces it with its canvas size.
  double width = 1, height = 1;
  // The label is drawn only when no Material is linked; the style fields are ignored otherwise.
  if (!material) {
    builders::BillboardStyle style;
    style.text = text("Text", "Text");
    style.font = font;
    style.textAlign = text("TextAlign", "center");
    style.textColor = labelColor(getFieldValue("TextColor"), style.textColor);
    style.textStrokeColor = labelColor(getFieldValue("TextStrokeColor"), style.textStrokeColor);
    style.textStrokeWidth = num("TextStrokeWidth", 2);
    style.padding = vec2("Padding", {5, 5});
    style.borderWidth = vec2("BorderWidth", {2, 2});
    style.backgroundColor = labelColor(getFieldValue("BackgroundColor"), style.backgroundColor);
    style.backgroundStrokeColor = labelColor(getFieldValue("BackgroundStrokeColor"), style.backgroundStrokeColor);
    style.backgroundStrokeWidth = num("BackgroundStrokeWidth", 1);
    style.borderBackgroundColor = labelColor(getFieldValue("BorderBackgroundColor"), style.borderBackgroundColor);
    style.borderStrokeColor = labelColor(getFieldValue("BorderStrokeColor"), style.borderStrokeColor);
    style.borderStrokeWidth = num("BorderStrokeWidth", 1);
    style.outerRadius = num("OuterRadius", 2);
    style.innerRadius = num("InnerRadius", 2);
    auto label = builders::drawBillboardLabel(style);
    ownMaterial_ = std::make_shared<render::Material>(render::MaterialType::Sprite);
    ownMaterial_->transparent = true;
    ownMaterial_->setTexture(render::Channel::Albedo, label.texture);
    ownMaterial_->channel(render::Channel::Albedo).sampler = label.sampler;
    material = ownMaterial_;
    width = label.canvasWidth;
    height = label.canvasHeight;
  }
  canvasWidth_ = width;
  canvasHeight_ = height;
  material->sizeAttenuation = flag("SizeAttenuation", true);
  auto sprite = std::make_shared<render::Sprite>(material);
  sprite->name = "Billboard";
  // Size is divided by 1000 before scaling by the canvas size. For example, Size 1 with a 200×50
  // canvas gives a 0.2×0.05 sprite; with a linked material it gives 0.001×0.001.
  double size = num("Size", 1) / 1000.0;
  sprite->scale = {float(size * width), float(size * height), 1};
  setObject(sprite);
}

bool BillboardNode::updateEvent(const std::string& field, const Json& value, const std::string& type,
                                const Json& oldValue) {
  if (SgItem::updateEvent(field, value, type, oldValue)) return true;
  // Every other field draws the label anew.
  requestRecreate();
  return true;
}

// ---- Sky

namespace {
builders::SkyParams skyParams(const SgItem& n) {
  builders::SkyParams p;
  // Each parameter falls back to its default when the field is not finite, so NaN never reaches
  // the sky.
  p.size = finiteOr(n.num("Size", 1000), 1000);
  p.turbidity = finiteOr(n.num("Turbidity", 10), 10);
  p.rayleigh = finiteOr(n.num("Rayleigh", 2), 2);
  p.mieCoefficient = finiteOr(n.num("MieCoefficient", 0.005), 0.005f);
  p.mieDirectionalG = finiteOr(n.num("MieDirectionalG", 0.8), 0.8f);
  p.inclination = finiteOr(n.num("Inclination", 0.49), 0.49f);
  p.azimuth = finiteOr(n.num("Azimuth", 0.25), 0.25f);
  p.showSunDisc = n.flag("ShowSunDisc", true);
  p.cloudScale = finiteOr(n.num("CloudScale", 0.02), 0.02f);
  p.cloudSpeed = finiteOr(n.num("CloudSpeed", 0.01), 0.01f);
  p.cloudCoverage = finiteOr(n.num("CloudCoverage", 0.4), 0.4f);
  p.cloudDensity = finiteOr(n.num("CloudDensity", 0.4), 0.4f);
  p.cloudElevation = finiteOr(n.num("CloudElevation", 0.5), 0.5f);
  return p;
}
}  // namespace

Task<void> SkyNode::build() {
  auto sky = builders::makeSky(skyParams(*this));
  setObject(sky);
  sky->userData.kind = "sky";
  co_return;
}

bool SkyNode::updateEvent(const std::string& field, const Json& value, const std::string& type, const Json& oldValue) {
  if (SgItem::updateEvent(field, value, type, oldValue)) return true;
  // Sky fields are applied in place on the existing mesh, never by rebuild. If the object is not a
  // Mesh, the change is dropped but still reported as handled.
  if (auto mesh = std::dynamic_pointer_cast<render::Mesh>(object_)) builders::updateSky(*mesh, skyParams(*this));
  return true;
}

void SkyNode::update(double deltaMs) {
  // A non-finite frame time is skipped so time_ cannot become NaN for good.
  if (!std::isfinite(deltaMs)) return;
  // time_ accumulates seconds; for example, a 16 ms frame adds 0.016.
  time_ += deltaMs / 1000.0;
  if (auto mesh = std::dynamic_pointer_cast<render::Mesh>(object_)) builders::setSkyTime(*mesh, float(time_));
}

// ---- CircleShadow

Task<void> CircleShadowNode::build() {
  // Size and Strength both default to 1, and non-finite values fall back to 1.
  auto mesh = builders::makeCircleShadow(finiteOr(num("Size", 1), 1), finiteOr(num("Strength", 1), 1));
  setObject(mesh);
  co_return;
}

bool CircleShadowNode::updateEvent(const std::string& field, const Json& value, const std::string& type,
                                   const Json& oldValue) {
  if (SgItem::updateEvent(field, value, type, oldValue)) return true;
  // Only these two fields are handled; they update the existing mesh in place. Other fields return
  // false to the caller.
  if (field == "Size" || field == "Strength") {
    if (auto mesh = std::dynamic_pointer_cast<render::Mesh>(object_))
      builders::updateCircleShadow(*mesh, finiteOr(num("Size", 1), 1), finiteOr(num("Strength", 1), 1));
    return true;
  }
  return false;
}

// ---- the type table

namespace {
template <class T>
NodeFactory factoryOf() {
  // Each factory builds the node type T with the shared constructor arguments and hands over
  // ownership.
  return [](Engine& e, SceneGraph& g, model::Block* b, SgItem* p, std::optional<std::size_t> i) {
    return std::unique_ptr<SgItem>(new T(e, g, b, p, i));
  };
}
NodeFactory placeholder(std::string typeName) {
  // typeName is captured by value and becomes the node's getType(). For example, ParticleSystem
  // blocks report "Particles".
  return [typeName](Engine& e, SceneGraph& g, model::Block* b, SgItem* p, std::optional<std::size_t> i) {
    return std::unique_ptr<SgItem>(new PlaceholderNode(e, g, b, p, i, typeName));
  };
}
}  // namespace

void registerBuiltInNodeTypes() {
  // call_once makes repeated or concurrent calls register the table just once.
  static std::once_flag once;
  std::call_once(once, [] {
    registerNodeType("Group", factoryOf<GroupNode>());
    registerNodeType("Scene", factoryOf<SceneNode>());
    registerNodeType("Mesh", factoryOf<MeshNode>());
    registerNodeType("Points", factoryOf<PointsNode>());
    registerNodeType("Lightsource", factoryOf<LightNode>());
    registerNodeType("Camera", factoryOf<CameraNode>());
    registerNodeType("Prefab", factoryOf<PrefabNode>());
    // The seven generated shapes all share GeometryNode.
    for (const char* shape : {"Box", "Sphere", "Cylinder", "Cone", "Plane", "Ring", "Torus"})
      registerNodeType(shape, factoryOf<GeometryNode>());
    registerNodeType("Text", factoryOf<TextNode>());
    registerNodeType("Ribbon", factoryOf<RibbonNode>());
    registerNodeType("ScriptedMesh", factoryOf<ScriptedMeshNode>());
    registerNodeType("Billboard", factoryOf<BillboardNode>());
    registerNodeType("Sky", factoryOf<SkyNode>());
    registerNodeType("CircleShadow", factoryOf<CircleShadowNode>());
    registerNodeType("Lod", factoryOf<LodNode>());
    registerNodeType("NavMesh", placeholder("NavMesh"));
    registerNodeType("ParticleSystem", placeholder("Particles"));
    for (const char* t : {"AudioListener", "Audio", "PositionalAudio", "GaussianSplats", "Vehicle", "GridMap"})
      registerNodeType(t, placeholder(t));
  });
}

}  // namespace q::engine
