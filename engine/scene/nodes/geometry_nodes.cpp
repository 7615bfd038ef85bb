// Generated shapes (Box, Sphere, Cylinder, Cone, Plane, Ring, Torus), Text,
// Ribbon and ScriptedMesh: one mesh whose geometry the type's recipe makes,
// with the linked material or the node's own.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <set>
#include <unordered_map>

#include "core/log.hpp"
#include "engine/builders/ribbon.hpp"
#include "engine/builders/text_geometry.hpp"
#include "engine/builders/uv_texture.hpp"
#include "engine/loading/item_instance.hpp"
#include "engine/render/scene.hpp"
#include "engine/loading/instances/material_instance.hpp"
#include "engine/loading/instances/other_instances.hpp"
#include "engine/scene/nodes/nodes.hpp"
#include "engine/scene/scene_graph.hpp"
#include "platform/model/content.hpp"

namespace q::engine {

namespace {

// Segment counts beyond this are typing mistakes, not shapes.
constexpr int kMaxSegments = 512;

// Rounds to an int segment count within [min, kMaxSegments]; NaN or infinity gives min. With min
// 3: 7.6 gives 8, -2 gives 3, 1000 gives 512.
int segments(double v, int min) {
  if (!std::isfinite(v)) return min;
  return std::clamp(static_cast<int>(std::lround(v)), min, kMaxSegments);
}

// Negative, zero, NaN and infinite sizes all become 0.
float nonNegative(double v) { return std::isfinite(v) && v > 0 ? static_cast<float>(v) : 0.0f; }
float radians(double degrees) { return math::degToRad(static_cast<float>(degrees)); }

// The fields that shape each built-in recipe; they decide rebuilding and the cache key. Other
// types get the empty set.
const std::set<std::string>& shapeFields(const std::string& type) {
  static const std::map<std::string, std::set<std::string>> table = {
      {"Box", {"Size", "Segments", "UVScale"}},
      {"Sphere", {"Radius", "WidthSegments", "HeightSegments", "PhiStart", "PhiLength", "ThetaStart", "ThetaLength",
                  "UVScale"}},
      {"Cylinder", {"RadiusTop", "RadiusBottom", "Height", "RadialSegments", "HeightSegments", "OpenEnded",
                    "ThetaStart", "ThetaLength", "UVScale"}},
      {"Cone", {"Radius", "Height", "RadialSegments", "HeightSegments", "OpenEnded", "ThetaStart", "ThetaLength",
                "UVScale"}},
      {"Plane", {"Width", "Height", "WidthSegments", "HeightSegments", "UVScale"}},
      {"Ring", {"InnerRadius", "OuterRadius", "ThetaSegments", "PhiSegments", "ThetaStart", "ThetaLength", "UVScale"}},
      {"Torus", {"Radius", "Tube", "RadialSegments", "TubularSegments", "Arc", "UVScale"}},
  };
  static const std::set<std::string> none;
  auto it = table.find(type);
  return it == table.end() ? none : it->second;
}

// Generated geometries by their recipe and parameters: a scene of many
// equal shapes keeps one copy (building and memory).
render::GeometryPtr sharedGeometry(const std::string& key, const std::function<render::GeometryPtr()>& make) {
  // Heap-allocated and never deleted, so the cache outlives static destructors. Entries are weak:
  // a geometry stays shared only while some mesh holds it.
  static auto& cache = *new std::unordered_map<std::string, std::weak_ptr<render::Geometry>>;
  // No key means the recipe has no known fields, so the geometry is built for this node alone.
  if (key.empty()) {
    auto g = make();
    if (g) g->computeBounds();
    return g;
  }
  auto it = cache.find(key);
  // An expired entry falls through and is rebuilt under the same key.
  if (it != cache.end())
    if (auto g = it->second.lock()) return g;
  auto g = make();
  // A null result is not cached, so the next build tries again.
  if (!g) return nullptr;
  g->computeBounds();
  // Expired entries are swept only once the map grows past 4096.
  if (cache.size() > 4096) std::erase_if(cache, [](const auto& e) { return e.second.expired(); });
  cache[key] = g;
  return g;
}

// The type name followed by each field's JSON, in the set's sorted order, joined with '|': nodes
// of one type with equal values produce equal keys.
std::string fieldsKey(const SgItem& node, const std::set<std::string>& fields) {
  std::string key = node.getType();
  for (const auto& f : fields) {
    key += '|';
    key += node.getFieldValue(f).dump();
  }
  return key;
}

// Runs a material change detached; `life` is checked before starting and before logging, because
// the node may be gone by the time the coroutine resumes or fails.
Task<void> swapMaterial(GeometryNode* self, std::shared_ptr<bool> life) {
  if (!*life) co_return;
  try {
    co_await self->updateMaterial();
  } catch (const std::exception& e) {
    if (*life) log::error(std::string("Error during set material on geometry: ") + e.what());
  }
}

}  // namespace

// ---- GeometryNode

render::GeometryPtr GeometryNode::createGeometry() {
  // Builds this type's recipe from the node's fields with each shape's own defaults: sizes go
  // through nonNegative, counts through segments with the recipe's minimum, angles from degrees to
  // radians. Unknown types return null.
  const std::string type = getType();
  render::ShapeOptions o;
  // UVScale applies to every shape.
  o.uvScale = vec2("UVScale", {1, 1});
  if (type == "Box") {
    math::Vec3 size = vec3("Size", {1, 1, 1});
    math::Vec3 seg = vec3("Segments", {1, 1, 1});
    return render::makeBox(nonNegative(size.x), nonNegative(size.y), nonNegative(size.z), segments(seg.x, 1),
                           segments(seg.y, 1), segments(seg.z, 1), o);
  }
  if (type == "Sphere")
    return render::makeSphere(nonNegative(num("Radius", 1)), segments(num("WidthSegments", 8), 3),
                              segments(num("HeightSegments", 6), 2), radians(num("PhiStart", 0)),
                              radians(num("PhiLength", 360)), radians(num("ThetaStart", 0)),
                              radians(num("ThetaLength", 180)), o);
  if (type == "Cylinder")
    return render::makeCylinder(nonNegative(num("RadiusTop", 1)), nonNegative(num("RadiusBottom", 1)),
                                nonNegative(num("Height", 1)), segments(num("RadialSegments", 8), 1),
                                segments(num("HeightSegments", 1), 1), flag("OpenEnded", false),
                                radians(num("ThetaStart", 0)), radians(num("ThetaLength", 360)), o);
  if (type == "Cone")
    return render::makeCone(nonNegative(num("Radius", 1)), nonNegative(num("Height", 1)),
                            segments(num("RadialSegments", 8), 1), segments(num("HeightSegments", 1), 1),
                            flag("OpenEnded", false), radians(num("ThetaStart", 0)), radians(num("ThetaLength", 360)),
                            o);
  if (type == "Plane")
    return render::makePlane(nonNegative(num("Width", 1)), nonNegative(num("Height", 1)),
                             segments(num("WidthSegments", 1), 1), segments(num("HeightSegments", 1), 1), o);
  if (type == "Ring")
    return render::makeRing(nonNegative(num("InnerRadius", 0.5)), nonNegative(num("OuterRadius", 1)),
                            segments(num("ThetaSegments", 8), 3), segments(num("PhiSegments", 1), 1),
                            radians(num("ThetaStart", 0)), radians(num("ThetaLength", 360)), o);
  if (type == "Torus")
    return render::makeTorus(nonNegative(num("Radius", 1)), nonNegative(num("Tube", 0.4)),
                             segments(num("RadialSegments", 8), 3), segments(num("TubularSegments", 16), 2),
                             radians(num("Arc", 360)), o);
  return nullptr;
}

// Counts only the fields of the built-in recipes.
bool GeometryNode::isGeometryField(const std::string& field) const { return shapeFields(getType()).count(field) > 0; }

std::string GeometryNode::geometryKey() const {
  const auto& fields = shapeFields(getType());
  // Empty for types outside the table, which leaves their geometry unshared.
  return fields.empty() ? std::string() : fieldsKey(*this, fields);
}

// Picks the linked Material item's material when it loads as a MaterialInstance, otherwise this
// node's own default material, and assigns it to the mesh if there is one.
Task<void> GeometryNode::updateMaterial() {
  auto life = life_;
  std::shared_ptr<render::Material> chosen;
  model::PreparedItem* item = linkedItem("Material");
  if (item) {
    // The node may be destroyed while loading; `life` tells.
    auto instance = co_await loadItemResource("material", item, "Material");
    if (!*life) co_return;
    // An item of another class leaves `chosen` null, so the default material is used.
    if (auto* src = dynamic_cast<MaterialInstance*>(instance.get())) chosen = src->material();
  } else if (hasResource("material")) {
    // The link was removed, so the resource loaded for it earlier is released.
    freeResource("material");
  }
  material_ = chosen;
  if (!chosen) {
    // Made once and kept across rebuilds: white, double-sided, physical, with the UV test texture
    // on albedo.
    if (!ownMaterial_) {
      ownMaterial_ = std::make_shared<render::Material>(render::MaterialType::Physical);
      ownMaterial_->name = "Default material";
      ownMaterial_->side = render::Side::Double;
      ownMaterial_->color = math::colorFromHex(0xffffff);
      ownMaterial_->setTexture(render::Channel::Albedo, builders::uvTestTexture());
    }
    bool vc = flag("VertexColors", false);
    // markChanged only on an actual change, so the material's version moves only on real edits.
    if (ownMaterial_->vertexColors != vc) {
      ownMaterial_->vertexColors = vc;
      ownMaterial_->markChanged();
    }
    chosen = ownMaterial_;
  }
  // Before the first build there is no mesh; build creates it after this call.
  if (mesh_) mesh_->material = chosen;
}

// Order: material first, then geometry from the shared cache, then a fresh mesh handed to
// setObject and afterGeometry.
Task<void> GeometryNode::build() {
  auto life = life_;
  // Physics reads colliderShape() when the rebuild ends.
  co_await updateMaterial();
  // Checked after each await; a destroyed node stops here.
  if (!*life) co_return;
  render::GeometryPtr geometry;
  try {
    geometry = sharedGeometry(geometryKey(), [this] { return createGeometry(); });
  } catch (const std::exception& e) {
    log::error("Error during recreation of geometry: " + std::string(e.what()));
    geometry = nullptr;
    // On a recipe exception the node is left without a mesh and the error goes on to the caller.
    mesh_.reset();
    throw;
  }
  if (!geometry) {
    log::error("_createGeometry() of " + getType() + " did not return a mesh!");
    // A null recipe result still yields a mesh, with empty geometry, so the node keeps an object.
    geometry = std::make_shared<render::Geometry>();
  }
  mesh_ = std::make_shared<render::Mesh>(geometry, material());
  mesh_->name = getType();
  setObject(mesh_);
  afterGeometry();
}

bool GeometryNode::updateEvent(const std::string& field, const Json& value, const std::string& type,
                               const Json& oldValue) {
  // The base class handles its own fields first.
  if (SgItem::updateEvent(field, value, type, oldValue)) return true;
  if (field == "Material") {
    // Material loading is asynchronous, so it runs on the engine's executor instead of inside the
    // event.
    spawn(engine_.executor(), swapMaterial(this, life_));
    return true;
  }
  // Only the node's own material follows VertexColors here; with a linked material the field is
  // ignored, and where VertexColors shapes the geometry (Ribbon) it falls through to a rebuild.
  if (field == "VertexColors" && !material_ && ownMaterial_ && !isGeometryField(field)) {
    ownMaterial_->vertexColors = value.is_boolean() && value.get<bool>();
    ownMaterial_->markChanged();
    return true;
  }
  if (isGeometryField(field)) {
    // Recipe fields rebuild the geometry rather than editing it.
    requestRecreate();
    return true;
  }
  return false;
}

// Describes the shape for physics at the container's scale; only Box, Sphere, Cylinder and Cone
// have one, others give JSON null.
Json GeometryNode::colliderShape() const {
  const std::string type = getType();
  math::Vec3 s = container_->scale;
  Json out = Json::object();
  if (type == "Box") {
    math::Vec3 size = vec3("Size", {1, 1, 1});
    out["type"] = "box";
    out["size"] = {{"x", size.x * s.x}, {"y", size.y * s.y}, {"z", size.z * s.z}};
    return out;
  }
  if (type == "Sphere") {
    out["type"] = "sphere";
    // A sphere cannot stretch, so the largest absolute scale wins: radius 1 at scale (1, 2, 0.5)
    // gives 2.
    out["radius"] = num("Radius", 1) * std::max({std::abs(s.x), std::abs(s.y), std::abs(s.z)});
    return out;
  }
  if (type == "Cylinder") {
    out["type"] = "cylinder";
    // Round cross-sections take the larger of the x and z scales.
    double xz = std::max(std::abs(s.x), std::abs(s.z));
    out["radiusTop"] = num("RadiusTop", 1) * xz;
    out["radiusBottom"] = num("RadiusBottom", 1) * xz;
    out["height"] = num("Height", 1) * s.y;
    return out;
  }
  if (type == "Cone") {
    out["type"] = "cone";
    out["radius"] = num("Radius", 1) * std::max(std::abs(s.x), std::abs(s.z));
    out["height"] = num("Height", 1) * s.y;
    return out;
  }
  return nullptr;
}

// ---- Text

namespace {
// Gives the linked font's typeface, or the built-in one when there is no link or the font's bytes
// are missing, empty or fail to parse.
Task<builders::TypefacePtr> typefaceFor(SgItem* node, std::shared_ptr<bool> life, model::PreparedItem* fontItem,
                                        std::shared_ptr<ItemInstance> instance) {
  builders::TypefacePtr face;
  if (fontItem && instance) {
    // Up to 3 s for the font to become ready.
    for (int i = 0; i < 30 && *life && instance->state() < ReadyState::Alive && instance->state() >= ReadyState::None;
         ++i)
      co_await node->engine().clock().sleep(100);
    // States below None end the wait too; the instance is then read as it stands.
    if (!*life) co_return nullptr;
    // Only a FileInstance with bytes can yield a typeface.
    if (auto* src = dynamic_cast<FileInstance*>(instance.get()); src && !src->bytes().empty()) {
      try {
        face = builders::Typeface::fromFontBytes(src->bytes());
      } catch (const std::exception& e) {
        log::warn(std::string("Error loading font, using default font: ") + e.what());
      }
    }
    if (!face) log::warn("Font item could not be loaded, using default font");
  }
  if (!face) face = builders::Typeface::builtin();
  co_return face;
}
}  // namespace

// Loads the Font item, resolves the typeface, then runs the shared build; typeface_ must be set
// first because the cache key and the recipe read it.
Task<void> TextNode::build() {
  auto life = life_;
  model::PreparedItem* fontItem = linkedItem("Font");
  std::shared_ptr<ItemInstance> instance;
  if (fontItem) instance = co_await loadItemResource("font", fontItem, "Font");
  else if (hasResource("font")) freeResource("font");
  if (!*life) co_return;
  auto face = co_await typefaceFor(this, life, fontItem, instance);
  if (!*life) co_return;
  typeface_ = face;
  co_await GeometryNode::build();
}

render::GeometryPtr TextNode::createGeometry() {
  // Without a typeface the recipe gives null, which build turns into empty geometry.
  auto face = std::static_pointer_cast<const builders::Typeface>(typeface_);
  if (!face) return nullptr;
  builders::TextParams p;
  p.size = static_cast<float>(num("Size", 1));
  p.height = static_cast<float>(num("Height", 1));
  // Counts go through segments(); sizes are passed as given.
  p.curveSegments = segments(num("CurveSegments", 12), 1);
  p.bevelEnabled = flag("BevelEnabled", false);
  p.bevelThickness = static_cast<float>(num("BevelThickness", 0.1));
  p.bevelSize = static_cast<float>(num("BevelSize", 0.03));
  p.bevelOffset = static_cast<float>(num("BevelOffset", 0));
  p.bevelSegments = segments(num("BevelSegments", 3), 1);
  p.uvScale = vec2("UVScale", {1, 1});
  return builders::buildTextGeometry(*face, text("Text", "Text"), p);
}

// Font counts as a geometry field, so a new font rebuilds the text.
bool TextNode::isGeometryField(const std::string& field) const {
  static const std::set<std::string> fields = {"Font",         "Text",      "Size",           "Height",
                                               "CurveSegments", "BevelEnabled", "BevelThickness", "BevelSize",
                                               "BevelOffset",  "BevelSegments", "UVScale"};
  return fields.count(field) > 0;
}

// The key starts with the typeface's address instead of the Font field, so text in different
// typefaces never shares geometry while equal text in one loaded typeface does.
std::string TextNode::geometryKey() const {
  static const std::set<std::string> fields = {"Text",          "Size",      "Height",         "CurveSegments",
                                               "BevelEnabled",  "BevelThickness", "BevelSize", "BevelOffset",
                                               "BevelSegments", "UVScale"};
  char face[32];
  std::snprintf(face, sizeof face, "%p", typeface_.get());
  return std::string(face) + fieldsKey(*this, fields);
}

// Offsets the mesh by the alignment fields measured on its bounding box (defaults center and
// baseline); it overwrites the mesh position.
void TextNode::applyAlignment() {
  if (!mesh_ || !mesh_->geometry) return;
  mesh_->geometry->computeBoundingBox();
  auto offset = builders::textAlignOffset(mesh_->geometry->boundingBox,
                                          builders::parseHorizontalAlign(text("HorizontalAlign", "center")),
                                          builders::parseVerticalAlign(text("VerticalAlign", "baseline")));
  mesh_->position = offset;
}

bool TextNode::updateEvent(const std::string& field, const Json& value, const std::string& type, const Json& oldValue) {
  // Alignment moves the mesh; it never rebuilds it.
  if (field == "HorizontalAlign" || field == "VerticalAlign") {
    applyAlignment();
    return true;
  }
  return GeometryNode::updateEvent(field, value, type, oldValue);
}

// ---- Ribbon

render::GeometryPtr RibbonNode::createGeometry() {
  builders::RibbonParams p;
  p.ringX = text("RingFormulaX", "0");
  p.ringY = text("RingFormulaY", "0");
  p.ringZ = text("RingFormulaZ", "0");
  p.pathX = text("PathFormulaX", "t");
  p.pathY = text("PathFormulaY", "t");
  p.pathZ = text("PathFormulaZ", "t");
  p.colorR = text("ColorFormulaR", "1");
  p.colorG = text("ColorFormulaG", "1");
  p.colorB = text("ColorFormulaB", "1");
  p.scale = text("ScaleFormula", "1");
  p.twist = text("TwistFormula", "0");
  // Counts are clamped to [0, builder maximum] and truncated: 12.9 gives 12, -5 gives 0.
  p.ringVertexCount = static_cast<int>(std::clamp(num("RingVertexCount", 0), 0.0, double(builders::kMaxRingVertexCount)));
  p.pathStepCount = static_cast<int>(std::clamp(num("PathStepCount", 0), 0.0, double(builders::kMaxPathStepCount)));
  p.startTime = num("StartTime", 0);
  p.endTime = num("EndTime", 0);
  p.vertexColors = flag("VertexColors", false);
  p.closed = flag("Closed", false);
  p.addCaps = flag("AddCaps", false);
  p.uvScale = vec2("UVScale", {1, 1});
  // A formula that cannot be parsed fails this node's build (logged by the rebuild).
  return builders::buildRibbonGeometry(p);
}

std::string RibbonNode::geometryKey() const {
  static const std::set<std::string> fields = {
      "RingFormulaX", "RingFormulaY", "RingFormulaZ", "PathFormulaX", "PathFormulaY", "PathFormulaZ",
      "ColorFormulaR", "ColorFormulaG", "ColorFormulaB", "ScaleFormula", "TwistFormula", "RingVertexCount",
      "PathStepCount", "StartTime", "EndTime", "VertexColors", "Closed", "AddCaps", "UVScale"};
  // Every Ribbon field is in the key, so equal ribbons share one geometry.
  return fieldsKey(*this, fields);
}

bool RibbonNode::isGeometryField(const std::string& field) const {
  static const std::set<std::string> fields = {
      "RingFormulaX", "RingFormulaY", "RingFormulaZ", "PathFormulaX", "PathFormulaY", "PathFormulaZ",
      "ColorFormulaR", "ColorFormulaG", "ColorFormulaB", "ScaleFormula", "TwistFormula", "RingVertexCount",
      "PathStepCount", "StartTime", "EndTime", "VertexColors", "Closed", "AddCaps", "UVScale"};
  return fields.count(field) > 0;
}

// ---- ScriptedMesh

render::GeometryPtr ScriptedMeshNode::createGeometry() {
  // Starts empty; scripts fill the attributes the Have* fields announce.
  return std::make_shared<render::Geometry>();
}

// These fields rebuild the mesh, and the recipe then starts again from an empty geometry.
bool ScriptedMeshNode::isGeometryField(const std::string& field) const {
  return field == "Indexed" || field == "HavePositions" || field == "HaveNormals" || field == "HaveColors" ||
         field == "HaveUVs" || field == "Materials";
}

// Replaces one named attribute of the current geometry with script data; only the five names below
// and item sizes 1 to 4 are accepted, and a bad size gets the same unknown-attribute warning.
void ScriptedMeshNode::setAttribute(const std::string& name, std::vector<float> data, int itemSize) {
  if (state_ == NodeState::Destroyed || !mesh_ || !mesh_->geometry) {
    log::warn("Trying to update geometry on a destroyed object!");
    return;
  }
  static const std::map<std::string, render::Attrib> names = {{"position", render::Attrib::Position},
                                                              {"normal", render::Attrib::Normal},
                                                              {"color", render::Attrib::Color},
                                                              {"uv", render::Attrib::Uv},
                                                              {"uv2", render::Attrib::Uv2}};
  auto it = names.find(name);
  if (it == names.end() || itemSize < 1 || itemSize > 4) {
    log::warn("ScriptedMesh: unknown attribute " + name);
    return;
  }
  auto& g = *mesh_->geometry;
  g.setAttribute(it->second, std::move(data), itemSize);
  // A uv set with no uv2 present also fills uv2 with a copy, so channels reading the second set
  // still find coordinates.
  if (it->second == render::Attrib::Uv && !g.has(render::Attrib::Uv2))
    g.setAttribute(render::Attrib::Uv2, g.attr(render::Attrib::Uv).data, itemSize);
  // Bounds are recomputed and the version raised so the next upload sends the new data.
  g.computeBounds();
  g.markChanged();
}

void ScriptedMeshNode::setIndex(std::vector<uint32_t> index) {
  if (state_ == NodeState::Destroyed || !mesh_ || !mesh_->geometry) {
    log::warn("Trying to update geometry on a destroyed object!");
    return;
  }
  // Indices are taken as given; bounds stay as they are because positions do not change.
  mesh_->geometry->index = std::move(index);
  mesh_->geometry->markChanged();
}

}  // namespace q::engine
