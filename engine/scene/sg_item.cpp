#include "engine/scene/sg_item.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <unordered_set>

#include "core/ids.hpp"
#include "core/log.hpp"
#include "engine/loading/loading_manager.hpp"
#include "engine/player/player.hpp"
#include "engine/render/scene.hpp"
#include "engine/render/helpers.hpp"
#include "engine/scene/scene_graph.hpp"
#include "platform/event_bus.hpp"
#include "platform/model/content.hpp"
#include "platform/model/item_repo.hpp"

namespace q::engine {

namespace {

// Never destroyed: nodes held by static objects may go after this table would.
std::unordered_set<const void*>& liveNodes() {
  static auto* nodes = new std::unordered_set<const void*>;
  return *nodes;
}

// Positions beyond this are treated as broken input (a float cannot place
// anything sensibly there anyway).
constexpr double kMaxCoordinate = 1e7;
constexpr double kMinScale = 1e-6;

struct CleanTransform {
  math::Vec3 position, scale{1, 1, 1};
  math::Quat rotation;
  bool clamped = false;
};

double component(const Json& rec, const char* key, double def, bool& bad) {
  if (!rec.is_object()) return def;
  auto it = rec.find(key);
  if (it == rec.end() || it->is_null()) return def;
  if (!it->is_number()) {
    bad = true;
    return def;
  }
  double v = it->get<double>();
  if (!std::isfinite(v)) {
    bad = true;
    return def;
  }
  return v;
}

CleanTransform readTransform(const Json& t) {
  CleanTransform out;
  if (!t.is_object()) {
    out.clamped = !t.is_null();
    return out;
  }
  bool bad = false;
  const Json empty;
  const Json& p = t.contains("position") ? t["position"] : empty;
  const Json& r = t.contains("rotation") ? t["rotation"] : empty;
  const Json& s = t.contains("scale") ? t["scale"] : empty;
  auto clampCoord = [&](double v) {
    if (std::abs(v) > kMaxCoordinate) {
      bad = true;
      return std::copysign(kMaxCoordinate, v);
    }
    return v;
  };
  out.position = {float(clampCoord(component(p, "x", 0, bad))), float(clampCoord(component(p, "y", 0, bad))),
                  float(clampCoord(component(p, "z", 0, bad)))};
  auto clampScale = [&](double v) {
    if (std::abs(v) > kMaxCoordinate) {
      bad = true;
      return std::copysign(kMaxCoordinate, v);
    }
    if (std::abs(v) < kMinScale) {
      // A zero scale makes the world matrix singular (picking, physics).
      bad = true;
      return v < 0 ? -kMinScale : kMinScale;
    }
    return v;
  };
  out.scale = {float(clampScale(component(s, "x", 1, bad))), float(clampScale(component(s, "y", 1, bad))),
               float(clampScale(component(s, "z", 1, bad)))};
  math::Quat q{float(component(r, "x", 0, bad)), float(component(r, "y", 0, bad)), float(component(r, "z", 0, bad)),
               float(component(r, "w", 1, bad))};
  float len = q.length();
  if (!std::isfinite(len) || len < 1e-6f) {
    bad = true;
    q = {};
  } else if (std::abs(len - 1) > 1e-3f) {
    q = q.normalized();
  }
  out.rotation = q;
  out.clamped = bad;
  return out;
}

Json vecJson(math::Vec3 v) { return Json{{"x", v.x}, {"y", v.y}, {"z", v.z}}; }

Json transformJson(math::Vec3 p, const math::Quat& q, math::Vec3 s) {
  Json out = Json::object();
  out["position"] = vecJson(p);
  Json rot = Json::object();
  rot["x"] = q.x;
  rot["y"] = q.y;
  rot["z"] = q.z;
  rot["w"] = q.w;
  out["rotation"] = std::move(rot);
  out["scale"] = vecJson(s);
  return out;
}

bool isBoolList(const Json& v) {
  if (!v.is_array() || v.empty()) return false;
  return std::all_of(v.begin(), v.end(), [](const Json& e) { return e.is_boolean(); });
}

uint32_t layerMaskOf(const Json& list) {
  uint32_t mask = 0;
  if (!list.is_array()) return mask;
  if (isBoolList(list)) {
    for (std::size_t i = 0; i < list.size() && i < 32; ++i)
      if (list[i].get<bool>()) mask |= 1u << i;
    return mask;
  }
  for (const auto& e : list)
    if (e.is_number_integer() || e.is_number_unsigned()) {
      auto i = e.get<long long>();
      if (i >= 0 && i < 32) mask |= 1u << i;
    }
  return mask;
}

void appendUtf16Units(std::string_view s, std::vector<uint16_t>& out) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    uint32_t cp;
    int extra;
    if (c < 0x80) { cp = c; extra = 0; }
    else if ((c >> 5) == 6) { cp = c & 0x1f; extra = 1; }
    else if ((c >> 4) == 14) { cp = c & 0x0f; extra = 2; }
    else if ((c >> 3) == 30) { cp = c & 0x07; extra = 3; }
    else { out.push_back(0xfffd); ++i; continue; }
    bool ok = true;
    for (int k = 1; k <= extra; ++k) {
      if (i + k >= s.size() || (static_cast<unsigned char>(s[i + k]) >> 6) != 2) { ok = false; break; }
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    }
    if (!ok) { out.push_back(0xfffd); ++i; continue; }
    i += extra + 1;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<uint16_t>(0xd800 + (cp >> 10)));
      out.push_back(static_cast<uint16_t>(0xdc00 + (cp & 0x3ff)));
    } else {
      out.push_back(static_cast<uint16_t>(cp));
    }
  }
}

std::string subTypeName(const render::Object3D& o) {
  using render::ObjectType;
  switch (o.type()) {
    case ObjectType::Group: return "Group";
    case ObjectType::Scene: return "Scene";
    case ObjectType::Mesh: return "Mesh";
    case ObjectType::SkinnedMesh: return "SkinnedMesh";
    case ObjectType::InstancedMesh: return "InstancedMesh";
    case ObjectType::Points: return "Points";
    case ObjectType::Lines: return "LineSegments";
    case ObjectType::Sprite: return "Sprite";
    case ObjectType::Bone: return "Bone";
    case ObjectType::PerspectiveCamera: return "PerspectiveCamera";
    case ObjectType::OrthographicCamera: return "OrthographicCamera";
    case ObjectType::AmbientLight: return "AmbientLight";
    case ObjectType::HemisphereLight: return "HemisphereLight";
    case ObjectType::DirectionalLight: return "DirectionalLight";
    case ObjectType::PointLight: return "PointLight";
    case ObjectType::SpotLight: return "SpotLight";
  }
  return "Object3D";
}

void buildSubNodes(const render::ObjectPtr& object, const std::string& path, std::vector<SubNode>& out) {
  int index = 0;
  for (const auto& child : object->children()) {
    if (child->userData.helper) {
      ++index;
      continue;
    }
    std::string childPath = path + (child->name.empty() ? "[" + std::to_string(index) + "]" : "." + child->name);
    SubNode sn;
    sn.id = subNodeIdHash(childPath);
    sn.name = child->name;
    sn.object = child;
    sn.subType = subTypeName(*child);
    buildSubNodes(child, childPath, sn.children);
    out.push_back(std::move(sn));
    ++index;
  }
}

SubNode* findSub(std::vector<SubNode>& list, const std::string& id) {
  for (auto& s : list) {
    if (s.id == id) return &s;
    if (auto* f = findSub(s.children, id)) return f;
  }
  return nullptr;
}

void walkSubs(std::vector<SubNode>& list, const std::function<void(SubNode&)>& fn) {
  for (auto& s : list) {
    fn(s);
    walkSubs(s.children, fn);
  }
}

std::string subNodeIdText(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer() || v.is_number_unsigned()) return std::to_string(v.get<long long>());
  return {};
}

}  // namespace

std::string subNodeIdHash(std::string_view utf8Path) {
  std::vector<uint16_t> units;
  units.reserve(utf8Path.size());
  appendUtf16Units(utf8Path, units);
  uint32_t h = 2166136261u;
  for (uint16_t u : units) {
    h ^= u;
    h *= 16777619u;
  }
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", h);
  return buf;
}

bool isLiveNode(const void* owner) { return owner && liveNodes().count(owner) > 0; }

// ---- the type table

namespace {
std::map<std::string, NodeFactory>& factories() {
  static auto* table = new std::map<std::string, NodeFactory>;
  return *table;
}
}  // namespace

void registerBuiltInNodeTypes();

const NodeFactory* findNodeFactory(const std::string& blockType) {
  registerBuiltInNodeTypes();
  auto it = factories().find(blockType);
  return it == factories().end() ? nullptr : &it->second;
}

void registerNodeType(const std::string& blockType, NodeFactory factory) { factories()[blockType] = std::move(factory); }

// ---- construction

SgItem::SgItem(Engine& engine, SceneGraph& graph, model::Block* block, SgItem* parent, std::optional<std::size_t>)
    : engine_(engine),
      graph_(graph),
      block_(block),
      parent_(parent),
      container_(std::make_shared<render::Group>()),
      referenceId_(ids::newUuid()) {
  liveNodes().insert(this);
  if (!block_) {
    ownBlock_ = std::make_unique<model::Block>();
    ownBlock_->id = ids::newId();
    block_ = ownBlock_.get();
  }
  container_->name = block_->type + "Container";
  own(*container_);
  // An older form kept layers as flags; anything but a list of indices becomes [0].
  if (auto* layers = block_->findField("Layers")) {
    const Json& v = layers->value;
    if (!v.is_null() && (!v.is_array() || isBoolList(v))) {
      Json fixed = Json::array({0});
      if (block_->item && block_->item->repo) {
        auto& repo = *block_->item->repo;
        bool rec = repo.undoRecording();
        repo.setUndoRecording(false);
        repo.setDirtyMarkingSuppressed(true);
        repo.setFieldValue(*layers, fixed);
        repo.setDirtyMarkingSuppressed(false);
        repo.setUndoRecording(rec);
      } else {
        layers->value = fixed;
      }
    }
  }
  active_ = flag("Active", true);
  rendered_ = flag("Rendered", true);
  blockListenerKey_ = engine_.addUpdateListener(
      block_->id, [this](const std::string& field, const Json& value, const std::string& type, const Json& oldValue) {
        if (state_ == NodeState::ToDestroy || state_ == NodeState::Destroyed) return;
        updateEvent(field, value, type, oldValue);
      });
}

SgItem::~SgItem() {
  if (state_ != NodeState::Destroyed) {
    try {
      destroy(true, false);
    } catch (const std::exception& e) {
      log::error(std::string("Error destroying scene node: ") + e.what());
    }
  }
  *life_ = false;
  liveNodes().erase(this);
}

std::string SgItem::getType() const { return block_ ? block_->type : std::string(); }
std::string SgItem::getId() const { return block_ ? block_->id : std::string(); }
std::string SgItem::getName() const { return text("Name"); }

std::string SgItem::getDisplayName() const {
  std::string name = getName();
  if (!name.empty()) return name;
  std::string id = getId();
  if (id.size() > 12) id = "..." + id.substr(id.size() - 12);
  return "<" + getType() + " (" + id + ")>";
}

void SgItem::setObject(std::shared_ptr<render::Object3D> object) {
  if (object_ && object_ != object) object_->removeFromParent();
  object_ = std::move(object);
  if (object_) {
    own(*object_);
    container_->add(object_);
  }
}

void SgItem::own(render::Object3D& object) const {
  object.userData.id = getId();
  object.userData.owner = const_cast<SgItem*>(this);
  object.userData.helper = false;
}

// ---- fields

model::FieldInstance* SgItem::getField(const std::string& name) const {
  return block_ ? block_->findField(name) : nullptr;
}

Json SgItem::getFieldValue(const std::string& name, const Json& def) const {
  auto* f = getField(name);
  if (!f || f->value.is_null()) return def;
  return f->value;
}

double SgItem::num(const std::string& name, double def) const {
  auto* f = getField(name);
  if (!f || !f->value.is_number()) return def;
  double v = f->value.get<double>();
  return std::isfinite(v) ? v : def;
}

bool SgItem::flag(const std::string& name, bool def) const {
  auto* f = getField(name);
  if (!f || !f->value.is_boolean()) return def;
  return f->value.get<bool>();
}

std::string SgItem::text(const std::string& name, const std::string& def) const {
  auto* f = getField(name);
  if (!f || !f->value.is_string()) return def;
  return f->value.get<std::string>();
}

math::Vec3 SgItem::vec3(const std::string& name, math::Vec3 def) const {
  auto* f = getField(name);
  if (!f || !f->value.is_object()) return def;
  bool bad = false;
  return {float(component(f->value, "x", def.x, bad)), float(component(f->value, "y", def.y, bad)),
          float(component(f->value, "z", def.z, bad))};
}

math::Vec2 SgItem::vec2(const std::string& name, math::Vec2 def) const {
  auto* f = getField(name);
  if (!f || !f->value.is_object()) return def;
  bool bad = false;
  return {float(component(f->value, "x", def.x, bad)), float(component(f->value, "y", def.y, bad))};
}

std::string SgItem::linkId(const std::string& name) const {
  auto* f = getField(name);
  if (!f) return {};
  if (f->linked) return f->linked->id;
  return f->value.is_string() ? f->value.get<std::string>() : std::string();
}

model::PreparedItem* SgItem::linkedItem(const std::string& name) const {
  auto* f = getField(name);
  if (!f) return nullptr;
  if (f->linked) return f->linked;
  if (f->value.is_string() && block_ && block_->item && block_->item->repo)
    return block_->item->repo->getLoadedItem(f->value.get<std::string>());
  return nullptr;
}

void SgItem::configure(const Json& fieldValues) {
  if (!fieldValues.is_object()) return;
  for (auto it = fieldValues.begin(); it != fieldValues.end(); ++it) setFieldValue(it.key(), it.value());
}

void SgItem::setFieldValue(const std::string& name, Json value) {
  auto* f = getField(name);
  if (!f) {
    log::warn("setFieldValue() : field " + name + " not found!");
    return;
  }
  if (block_->item && block_->item->repo) {
    auto& repo = *block_->item->repo;
    if (f->isLink()) {
      model::PreparedItem* target = value.is_string() ? repo.getLoadedItem(value.get<std::string>()) : nullptr;
      repo.setLinkValue(*f, target);
    } else {
      repo.setFieldValue(*f, std::move(value));
    }
  } else {
    // A block made in code outside any item: no repository records it.
    Json old = f->value;
    f->value = std::move(value);
    updateEvent(name, f->value, f->datatype(), old);
  }
}

std::shared_ptr<render::Material> SgItem::material() const { return material_ ? material_ : ownMaterial_; }

// ---- update events

bool SgItem::updateEvent(const std::string& field, const Json& value, const std::string&, const Json&) {
  if (field == "Active") {
    setActive(value.is_boolean() ? value.get<bool>() : true);
    return true;
  }
  if (field == "Rendered") {
    rendered_ = value.is_boolean() ? value.get<bool>() : true;
    updateRenderedState();
    return true;
  }
  if (field == "Layers") {
    setLayers(value.is_array() ? value : Json::array({0}));
    return true;
  }
  if (field == "Name") {
    forEachOwnObject([&](render::Object3D& o) { o.userData.id = getId(); });
    return true;
  }
  if (field == "Transform") {
    applyTransformToContainer();
    if (auto box = std::dynamic_pointer_cast<render::BoxHelper>(boxHelper_)) box->update();
    return true;
  }
  if (field == "CastShadow" || field == "ReceiveShadow") {
    applyShadowFlags();
    return true;
  }
  return false;
}

void SgItem::applyShadowFlags() {
  // Types without the fields (lights have CastShadows of their own) keep their objects' flags.
  if (!getField("CastShadow") && !getField("ReceiveShadow")) return;
  bool cast = flag("CastShadow", false), receive = flag("ReceiveShadow", false);
  forEachOwnObject([&](render::Object3D& o) {
    o.castShadow = cast;
    o.receiveShadow = receive;
  });
}

void SgItem::applyTransformToContainer() {
  auto* f = getField("Transform");
  if (!f) return;
  CleanTransform t = readTransform(f->value);
  if (t.clamped)
    log::warn("Invalid transform clamped on block " + getId() + " (" + getType() + ") of item " +
              (block_->item ? block_->item->name + " (" + block_->item->id + ")" : std::string("<none>")));
  container_->position = t.position;
  container_->quaternion = t.rotation;
  container_->scale = t.scale;
}

void SgItem::updateBlockTransform() {
  auto* f = getField("Transform");
  if (!f) return;
  CleanTransform stored = readTransform(f->value);
  auto near = [](float a, float b) { return std::abs(a - b) <= 1e-6f * std::max(1.0f, std::abs(a)); };
  auto same = [&](math::Vec3 a, math::Vec3 b) { return near(a.x, b.x) && near(a.y, b.y) && near(a.z, b.z); };
  const auto& q = container_->quaternion;
  bool sameRot = near(q.x, stored.rotation.x) && near(q.y, stored.rotation.y) && near(q.z, stored.rotation.z) &&
                 near(q.w, stored.rotation.w);
  if (same(container_->position, stored.position) && same(container_->scale, stored.scale) && sameRot) return;
  setFieldValue("Transform", transformJson(container_->position, q, container_->scale));
}

Json SgItem::getTransform() const {
  return transformJson(container_->position, container_->quaternion, container_->scale);
}

Json SgItem::getWorldTransform() const {
  math::Vec3 p, s;
  math::Quat q;
  getWorldMatrix().decompose(p, q, s);
  return transformJson(p, q, s);
}

math::Mat4 SgItem::getWorldMatrix() const {
  container_->updateWorldMatrix(true, false);
  return container_->matrixWorld;
}
math::Mat4 SgItem::getInverseWorldMatrix() const { return getWorldMatrix().inverseOrIdentity(); }
math::Vec3 SgItem::getWorldPosition() const { return getWorldMatrix().translation(); }
math::Vec3 SgItem::getForward() const { return math::normalize(getWorldMatrix().transformDirection({0, 0, 1})); }
math::Vec3 SgItem::getRight() const { return math::normalize(getWorldMatrix().transformDirection({1, 0, 0})); }
math::Vec3 SgItem::getUp() const { return math::normalize(getWorldMatrix().transformDirection({0, 1, 0})); }

// ---- layers, activity

bool SgItem::hasTag(const std::string& tag) const {
  Json tags = getFieldValue("Tags", Json::array());
  if (!tags.is_array()) return false;
  return std::any_of(tags.begin(), tags.end(), [&](const Json& t) { return t.is_string() && t.get<std::string>() == tag; });
}

bool SgItem::hasOneTag(const std::vector<std::string>& tags) const {
  return std::any_of(tags.begin(), tags.end(), [&](const std::string& t) { return hasTag(t); });
}

bool SgItem::isInLayer(int layer) const {
  if (layer < 0 || layer > 31) return false;
  return (layerMaskOf(getFieldValue("Layers", Json::array({0}))) >> layer) & 1u;
}

bool SgItem::isInOneLayer(const std::vector<int>& layers) const {
  return std::any_of(layers.begin(), layers.end(), [&](int l) { return isInLayer(l); });
}

void SgItem::setLayers(const Json& list, bool invert) {
  if (!list.is_array()) {
    log::warn("Layers must be an array!");
    return;
  }
  uint32_t mask = layerMaskOf(list);
  if (invert) mask = ~mask;
  forEachOwnObject([&](render::Object3D& o) {
    if (o.userData.helper) return;
    o.layers.mask = mask;
  });
}

void SgItem::setCullmode(const Json& list) { setLayers(list.is_array() ? list : Json::array(), true); }

void SgItem::setActive(bool active) {
  if (active == active_) {
    updateRenderedState();
    return;
  }
  try {
    std::function<void(SgItem&)> walk = [&](SgItem& n) {
      if (active) n.onSceneActivated();
      else n.onSceneDeactivated();
      for (auto& c : n.children_) walk(*c);
    };
    walk(*this);
  } catch (const std::exception& e) {
    log::error(std::string("Error when deactivating: ") + e.what());
  }
  active_ = active;
  updateRenderedState();
  if (auto* physics = engine_.physics()) {
    std::function<void(SgItem&)> walk = [&](SgItem& n) {
      physics->updateNode(n);
      for (auto& c : n.children_) walk(*c);
    };
    walk(*this);
  }
}

void SgItem::updateRenderedState() { container_->visible = active_ && rendered_; }

bool SgItem::allAncestorsAreActive() const {
  for (const SgItem* p = parent_; p; p = p->parent_)
    if (!p->active_) return false;
  return true;
}

// ---- tree

SgItem* SgItem::adopt(std::unique_ptr<SgItem> node, std::optional<std::size_t> index) {
  SgItem* raw = node.get();
  raw->parent_ = this;
  std::size_t at = std::min(index.value_or(children_.size()), children_.size());
  children_.insert(children_.begin() + static_cast<std::ptrdiff_t>(at), std::move(node));
  onChildrenChanged();
  return raw;
}

void SgItem::add(SgItem* node, std::optional<std::size_t> index) {
  if (!node) return;
  if (node == this || isDescendantOf(node)) return;
  std::unique_ptr<SgItem> owned;
  if (node->parent_) owned = node->parent_->takeChild(node);
  if (!owned) return;
  adopt(std::move(owned), index);
  node->attachToParent();
}

std::unique_ptr<SgItem> SgItem::takeChild(SgItem* node) {
  auto it = std::find_if(children_.begin(), children_.end(), [&](const auto& c) { return c.get() == node; });
  if (it == children_.end()) return nullptr;
  auto owned = std::move(*it);
  children_.erase(it);
  owned->container_->removeFromParent();
  owned->parent_ = nullptr;
  onChildrenChanged();
  return owned;
}

void SgItem::remove(SgItem* node) {
  auto owned = takeChild(node);
  // The caller asked to drop it: it goes with the unique pointer.
}

void SgItem::moveToParent(SgItem* node) {
  if (node) node->add(this);
}

bool SgItem::isDescendantOf(const SgItem* node) const {
  for (const SgItem* p = parent_; p; p = p->parent_)
    if (p == node) return true;
  return false;
}

SgItem* SgItem::getTopLevelItem() {
  SgItem* node = this;
  for (int guard = 0; guard < 64; ++guard) {
    SgItem* prefab = node->graph_.prefabNode();
    if (!prefab) break;
    node = prefab;
  }
  return node;
}

void SgItem::attachToParent() {
  if (!parent_) return;
  if (!parent_->takesChildContainers()) return;
  // A block may hang on a part of its parent's loaded mesh.
  std::string sub = subNodeIdText(block_->subNodeId);
  if (!sub.empty()) {
    if (auto* sn = parent_->findSubNodeById(sub); sn && sn->object) {
      sn->object->add(container_);
      return;
    }
  }
  // A graph root shown by a Prefab node hangs in the prefab's container already.
  if (graph_.root() == this) return;
  parent_->container_->add(container_);
}

void SgItem::forEachOwnObject(const std::function<void(render::Object3D&)>& fn) const {
  if (!object_) return;
  const std::string id = getId();
  std::function<void(render::Object3D&)> walk = [&](render::Object3D& o) {
    if (o.userData.id != id) return;  // a child node's objects
    fn(o);
    for (const auto& c : o.children()) walk(*c);
  };
  walk(*object_);
}

// ---- sub-nodes

SubNode* SgItem::findSubNodeById(const std::string& id) { return findSub(itemSubNodes_, id); }

void SgItem::traverseSubNodes(const std::function<void(SubNode&)>& fn) { walkSubs(itemSubNodes_, fn); }

void SgItem::rebuildSubNodes(const std::shared_ptr<render::Object3D>& root) {
  itemSubNodes_.clear();
  if (root) buildSubNodes(root, getId(), itemSubNodes_);
  itemSubNodesUpdatedTs_ = engine_.clock().nowMs();
  for (auto& c : children_)
    if (!c->block_->subNodeId.is_null()) c->attachToParent();
  engine_.eventBus().emit("sgitem:itemNodesUpdated", this);
}

// ---- resources

void SgItem::addResource(OwnedResource resource) {
  if (resources_.count(resource.name)) throw std::runtime_error("Resource " + resource.name + " already exists. Cannot add!");
  std::string name = resource.name;
  resources_.emplace(std::move(name), std::move(resource));
}

void SgItem::freeResource(const std::string& name) {
  auto it = resources_.find(name);
  if (it == resources_.end()) throw std::runtime_error("Resource " + name + " does not exist. Cannot free!");
  OwnedResource r = std::move(it->second);
  resources_.erase(it);
  if (r.basetype == "item" && r.item) engine_.loadingManager().unload(referenceId_, r.item.get());
  if (r.object) r.object->removeFromParent();
}

void SgItem::freeResources() {
  std::vector<std::string> names;
  for (const auto& [n, r] : resources_) names.push_back(n);
  for (const auto& n : names) {
    try {
      freeResource(n);
    } catch (const std::exception& e) {
      log::error("Error freeing resource " + n + ": " + e.what());
    }
  }
}

Task<std::shared_ptr<ItemInstance>> SgItem::loadItemResource(std::string resourceName, model::PreparedItem* item,
                                                               std::string type, bool privateInstance) {
  if (hasResource(resourceName)) freeResource(resourceName);
  if (!item) co_return nullptr;
  InstanceOptions options;
  options.recreate = privateInstance;
  auto life = life_;
  std::string ref = referenceId_;
  auto& lm = engine_.loadingManager();
  auto instance = co_await lm.load(ref, item, type, options);
  if (!*life) {
    if (instance) lm.unload(ref, instance.get());
    co_return nullptr;
  }
  if (!instance) co_return nullptr;
  if (hasResource(resourceName)) freeResource(resourceName);
  OwnedResource r;
  r.id = instance->getId();
  r.name = resourceName;
  r.basetype = "item";
  r.type = type;
  r.item = instance;
  addResource(std::move(r));
  co_return instance;
}

std::uint64_t SgItem::onUpdated(std::function<void(SgItem&)> fn) {
  auto id = nextHandler_++;
  updatedHandlers_.emplace(id, std::move(fn));
  return id;
}
void SgItem::offUpdated(std::uint64_t id) { updatedHandlers_.erase(id); }

// ---- building

Task<void> SgItem::create() { co_await recreateObject(false); }

Task<void> SgItem::runRecreate(SgItem* self, std::shared_ptr<bool> life, bool force) {
  if (!*life) co_return;
  auto guard = co_await self->recreateMutex_.lockLatest();
  if (!*life || !guard) co_return;  // superseded by a newer rebuild, or gone
  if (self->state_ == NodeState::ToDestroy || self->state_ == NodeState::Destroyed) co_return;
  try {
    co_await self->create();
  } catch (const std::exception& e) {
    if (*life) log::error("Error recreating " + self->getDisplayName() + ": " + e.what());
  }
}

void SgItem::requestRecreate() {
  if (!autoRecreate_) return;
  ++recreateRequests_;
  spawn(engine_.executor(), runRecreate(this, life_, false));
}

Task<void> SgItem::recreate(bool force) {
  if (!autoRecreate_ && !force) co_return;
  co_await runRecreate(this, life_, force);
}

void SgItem::destroyObjects() {
  removeHelpers();
  if (object_) {
    object_->removeFromParent();
    object_.reset();
  }
}

Task<void> SgItem::recreateObject(bool skipPhysics) {
  auto life = life_;
  bool wasPlaying = playing_;
  bool autoRecreate = autoRecreate_;
  if (wasPlaying) {
    co_await stop();
    if (!*life) co_return;
  }
  destroyObjects();
  active_ = flag("Active", true);
  rendered_ = flag("Rendered", true);
  applyTransformToContainer();
  std::exception_ptr buildError;
  try {
    co_await build();
  } catch (...) {
    buildError = std::current_exception();
  }
  if (!*life) co_return;
  if (state_ == NodeState::ToDestroy || state_ == NodeState::Destroyed) co_return;
  for (auto& c : children_) c->attachToParent();
  updateRenderedState();
  if (object_ && object_->parent() != container_.get()) container_->add(object_);
  attachToParent();
  if (object_) {
    Json layers = getFieldValue("Layers", Json::array({0}));
    if (getField("Layers")) setLayers(layers.is_array() ? layers : Json::array({0}));
    applyShadowFlags();
  }
  scripts_.clear();
  for (auto& s : block_->scripts) scripts_.push_back(s.get());
  if (!skipPhysics)
    if (auto* physics = engine_.physics()) physics->updateNode(*this);
  if (selected_) createHelpers();
  if (wasPlaying) {
    co_await play();
    if (!*life) co_return;
    autoRecreate_ = autoRecreate;
  }
  emitRecreated();
  if (buildError) std::rethrow_exception(buildError);
}

void SgItem::emitRecreated() {
  state_ = NodeState::Created;
  engine_.eventBus().emit("scene:updated", graph_.scene(), this);
  auto handlers = updatedHandlers_;
  for (auto& [id, fn] : handlers) {
    try {
      fn(*this);
    } catch (const std::exception& e) {
      log::error(std::string("Error in updated handler: ") + e.what());
    }
  }
  engine_.eventBus().emit("sgitem:recreated", this);
  auto signal = created_;
  created_ = Pending<void>();
  signal.resolve();
}

namespace {
Task<void> waitCreatedOrTimeout(Clock* clock, Executor ex, Pending<void> created, std::shared_ptr<bool> life) {
  Pending<void> outcome;
  TimerId timer = clock->setTimeout(3000, [outcome]() mutable {
    outcome.reject(std::make_exception_ptr(std::runtime_error("Timeout waiting for created state.")));
  });
  (void)life;
  created.then(ex, [outcome](const Pending<void>&) mutable { outcome.resolve(); });
  try {
    co_await outcome.wait();
  } catch (...) {
    clock->clearTimeout(timer);
    throw;
  }
  clock->clearTimeout(timer);
}
}  // namespace

Task<void> SgItem::waitForCreated() {
  if (state_ == NodeState::Created) co_return;
  co_await waitCreatedOrTimeout(&engine_.clock(), engine_.executor(), created_, life_);
}

// ---- helpers and selection

void SgItem::createHelpers() {
  removeHelpers();
  auto* collection = graph_.topCollection();
  auto box = std::make_shared<render::BoxHelper>(container_, 0xffff00);
  box->update();
  boxHelper_ = box;
  markNodeHelper(*boxHelper_);
  if (collection) collection->rootScene()->add(boxHelper_);
  std::vector<std::shared_ptr<render::Mesh>> meshes;
  forEachOwnObject([&](render::Object3D& o) {
    if (o.type() != render::ObjectType::Mesh && o.type() != render::ObjectType::SkinnedMesh) return;
    auto mesh = std::static_pointer_cast<render::Mesh>(o.shared_from_this());
    if (mesh->geometry && mesh->geometry->vertexCount() > 0) meshes.push_back(mesh);
  });
  for (auto& mesh : meshes) {
    std::shared_ptr<render::Object3D> normals = std::make_shared<render::VertexNormalsHelper>(mesh, 1.5f, 0xff0000);
    std::shared_ptr<render::Object3D> tangents = std::make_shared<render::VertexTangentsHelper>(mesh, 3.0f, 0x0000ff);
    for (auto& h : {normals, tangents}) {
      markNodeHelper(*h);
      normalsHelpers_.push_back(h);
      container_->add(h);
    }
  }
}

void SgItem::markNodeHelper(render::Object3D& helper) const {
  helper.traverse([&](render::Object3D& o) {
    o.userData.owner = const_cast<SgItem*>(this);
    o.userData.id = getId();
  });
}

void SgItem::removeHelpers() {
  if (boxHelper_) boxHelper_->removeFromParent();
  boxHelper_.reset();
  for (auto& h : normalsHelpers_) h->removeFromParent();
  normalsHelpers_.clear();
}

void SgItem::setSelected(bool selected) {
  if (selected == selected_) return;
  selected_ = selected;
  if (selected) createHelpers();
  else removeHelpers();
}

// ---- scripts

model::ScriptInstance* SgItem::findScript(const std::string& id) const {
  for (auto* s : scripts_)
    if (s->id == id) return s;
  return nullptr;
}

void SgItem::addScript(model::ScriptInstance* script) {
  if (script && !findScript(script->id)) scripts_.push_back(script);
}

void SgItem::removeScript(model::ScriptInstance* script) { std::erase(scripts_, script); }

// ---- snapshots

NodeSnapshot SgItem::takeSnapshot(bool recursive) const {
  NodeSnapshot s;
  s.blockId = getId();
  s.fields = Json::object();
  for (const auto& f : block_->fields.fields)
    if (f.fieldSpec && f.fieldSpec->kind == model::FieldKind::Attribute) s.fields[f.name()] = f.value;
  s.active = active_;
  s.position = container_->position;
  s.quaternion = container_->quaternion;
  s.scale = container_->scale;
  if (recursive)
    for (const auto& c : children_) s.children.push_back(c->takeSnapshot(true));
  return s;
}

void SgItem::rollbackSnapshot(const NodeSnapshot& snapshot) {
  if (snapshot.blockId == getId() && snapshot.fields.is_object()) {
    model::ItemRepo* repo = block_->item ? block_->item->repo : nullptr;
    bool rec = repo ? repo->undoRecording() : false;
    if (repo) repo->setUndoRecording(false);
    for (auto it = snapshot.fields.begin(); it != snapshot.fields.end(); ++it) {
      auto* f = getField(it.key());
      if (f && f->value != it.value()) setFieldValue(it.key(), it.value());
    }
    if (repo) repo->setUndoRecording(rec);
    container_->position = snapshot.position;
    container_->quaternion = snapshot.quaternion;
    container_->scale = snapshot.scale;
    if (active_ != snapshot.active) setActive(snapshot.active);
  }
  for (const auto& cs : snapshot.children)
    for (auto& c : children_)
      if (c->getId() == cs.blockId) c->rollbackSnapshot(cs);
}

// ---- copies

namespace {
Task<void> waitNodeCreated(SceneGraph* graph, std::string blockId, Clock* clock) {
  SgItem* node = graph->findItemByBlockId(blockId).node;
  if (!node) {
    Pending<SgItem*> found;
    graph->waitForBlockId(blockId, [found](SgItem* n) mutable { found.resolve(n); });
    TimerId t = clock->setTimeout(3000, [found]() mutable {
      found.reject(std::make_exception_ptr(std::runtime_error("Timeout waiting for created state.")));
    });
    node = co_await found.wait();
    clock->clearTimeout(t);
  }
  co_await node->waitForCreated();
}
}  // namespace

Task<SgItem*> SgItem::createFromThis(Json fieldOverrides, SgItem* parent) {
  auto* repo = block_->item ? block_->item->repo : nullptr;
  if (!repo || !block_->templ || !block_->parent) throw std::runtime_error("Cannot copy a node without a stored block");
  SgItem* target = parent ? parent : parent_;
  if (!target) throw std::runtime_error("Cannot copy a node without a parent");
  model::Block* targetBlock = target->block();
  // The copy: same type and field values, overrides applied, children copied alike.
  std::function<std::unique_ptr<model::Block>(model::Block&, model::Block*, const Json&)> copy =
      [&](model::Block& from, model::Block* into, const Json& overrides) {
        auto b = repo->createNewBlock(from.templ, into, targetBlock->item, from.subNodeId);
        for (auto& f : b->fields.fields) {
          auto* src = from.findField(f.name());
          if (!src) continue;
          if (overrides.is_object() && overrides.contains(f.name())) f.value = overrides[f.name()];
          else f.value = src->value;
          f.linked = src->linked;
          f.stored = src->stored || f.stored;
        }
        return b;
      };
  std::vector<std::string> createdIds;
  std::function<void(model::Block&, model::Block&, bool)> addTree = [&](model::Block& from, model::Block& into, bool top) {
    auto b = copy(from, &into, top ? fieldOverrides : Json());
    model::Block* added = repo->addBlockToParent(std::move(b), into);
    createdIds.push_back(added->id);
    for (auto& c : from.blocks) addTree(*c, *added, false);
  };
  addTree(*block_, *targetBlock, true);
  auto life = life_;
  SceneGraph* graph = &target->sceneGraph();
  for (const auto& id : createdIds) co_await waitNodeCreated(graph, id, &engine_.clock());
  SgItem* result = graph->findItemByBlockId(createdIds.front()).node;
  // Scripts follow through the repository (the script host starts the copies while playing).
  if (result && *life) repo->copyScripts(*block_, *result->block(), engine_.player().playing());
  co_return result;
}

Task<SgItem*> SgItem::clone(std::optional<double> x, std::optional<double> y, std::optional<double> z, SgItem* parent) {
  Json overrides = Json::object();
  if (x || y || z) {
    Json t = getFieldValue("Transform", Json::object());
    if (!t.is_object()) t = Json::object();
    if (!t.contains("position") || !t["position"].is_object()) t["position"] = vecJson({0, 0, 0});
    if (x) t["position"]["x"] = *x;
    if (y) t["position"]["y"] = *y;
    if (z) t["position"]["z"] = *z;
    overrides["Transform"] = t;
  }
  co_return co_await createFromThis(std::move(overrides), parent);
}

// ---- destruction

void SgItem::destroy(bool withChildren, bool keepBlockListener) {
  if (state_ == NodeState::Destroyed) return;
  state_ = NodeState::ToDestroy;
  if (!keepBlockListener && !blockListenerKey_.empty()) {
    engine_.removeUpdateListener(blockListenerKey_);
    blockListenerKey_.clear();
  }
  if (withChildren)
    for (auto& c : children_) c->destroy(true, false);
  removeHelpers();
  if (auto* collection = graph_.topCollection()) collection->removeFromSelectedItems(this);
  selected_ = false;
  container_->removeFromParent();
  destroyObjects();
  if (auto* physics = engine_.physics()) physics->removeNode(*this);
  ownMaterial_.reset();
  material_.reset();
  scripts_.clear();
  freeResources();
  state_ = NodeState::Destroyed;
}

void SgItem::destroyAndRemove() {
  destroy(true, false);
  if (parent_) {
    SgItem* p = parent_;
    auto owned = p->takeChild(this);
    // `this` dies with `owned` at the end of this scope; nothing touches it after.
  }
}

math::Box3 SgItem::getBoundingBox() const {
  math::Box3 box;
  for (const auto& c : children_) box.expand(c->getBoundingBox());
  if (object_) {
    container_->updateWorldMatrix(true, true);
    // Helpers (selection boxes, light helpers) stay out of the box.
    std::function<void(render::Object3D&)> walk = [&](render::Object3D& o) {
      if (o.userData.helper) return;
      if (o.userData.owner != object_->userData.owner && isLiveNode(o.userData.owner) && &o != object_.get()) return;
      if (o.type() == render::ObjectType::Mesh || o.type() == render::ObjectType::SkinnedMesh ||
          o.type() == render::ObjectType::Points || o.type() == render::ObjectType::InstancedMesh ||
          o.type() == render::ObjectType::Sprite) {
        auto& m = static_cast<render::Mesh&>(o);
        if (m.geometry && m.geometry->vertexCount() > 0) {
          m.geometry->computeBoundingBox();
          box.expand(m.geometry->boundingBox.transformed(o.matrixWorld));
        }
      }
      for (const auto& c : o.children()) walk(*c);
    };
    walk(*object_);
  }
  if (auto* g = shownGraph()) box.expand(g->getBoundingBox());
  return box;
}

bool SgItem::contains(const render::Object3D* object) const {
  for (const render::Object3D* o = object; o; o = o->parent()) {
    if (o == container_.get()) return true;
  }
  return false;
}

}  // namespace q::engine
