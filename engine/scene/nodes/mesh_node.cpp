// Mesh and Points nodes: a copy of a Mesh item's model (or of one entry of
// a Mesh Collection) under three nested objects, its sub-nodes, and the
// node's own animation mixer over the copy.
#include <algorithm>
#include <cmath>

#include "core/log.hpp"
#include "engine/loading/item_instance.hpp"
#include "engine/render/scene.hpp"
#include "engine/engine.hpp"
#include "engine/loading/instances/mesh_instance.hpp"
#include "engine/subsystems.hpp"
#include "engine/scene/nodes/nodes.hpp"
#include "engine/scene/object_clone.hpp"
#include "engine/scene/scene_graph.hpp"
#include "platform/model/content.hpp"
#include "platform/model/item_repo.hpp"

namespace q::engine {

namespace {

// Both spellings of the collection type are accepted.
bool isCollectionType(const std::string& t) { return t == "MeshCollection" || t == "Mesh Collection"; }

// Reads an {x, y, z} object field of an item. A null item, a missing field or a value that is not
// an object gives `def`, and each missing or non-finite component falls back to the matching
// default.
math::Vec3 itemVec3(model::PreparedItem* item, const char* name, math::Vec3 def) {
  if (!item) return def;
  auto* f = item->field(name);
  if (!f || !f->value.is_object()) return def;
  auto get = [&](const char* k, float d) {
    auto it = f->value.find(k);
    return it != f->value.end() && it->is_number() && std::isfinite(it->get<double>()) ? it->get<float>() : d;
  };
  return {get("x", def.x), get("y", def.y), get("z", def.z)};
}

// `mesh` stays null when the entry's Mesh field has no linked item.
struct CollectionEntry {
  std::string name;
  model::PreparedItem* mesh = nullptr;
};

// Gives one entry per block of MeshItems, in order, and even keeps entries with no name and no
// mesh. The name comes from a string Name field and otherwise from the linked mesh's name.
// Duplicate names are kept: `chooseMeshItem` takes the first match, while `PointsNode::build`
// takes the last.
std::vector<CollectionEntry> collectionEntries(model::PreparedItem* collection) {
  std::vector<CollectionEntry> out;
  auto* list = collection ? collection->field("MeshItems") : nullptr;
  if (!list) return out;
  for (auto& entry : list->blocks) {
    CollectionEntry e;
    if (auto* m = entry->findField("Mesh")) e.mesh = m->linked;
    if (auto* n = entry->findField("Name"); n && n->value.is_string()) e.name = n->value.get<std::string>();
    if (e.name.empty() && e.mesh) e.name = e.mesh->name;
    out.push_back(e);
  }
  return out;
}

// Writes a field without it counting as an edit (values the engine derives).
void setQuietly(SgItem& node, const std::string& field, Json value) {
  // A missing field is a no-op. Without a repository the value is written directly. With one, undo
  // recording is switched off around the write and then restored to its earlier state, and dirty
  // marking is suppressed and then switched back on.
  auto* f = node.getField(field);
  if (!f) return;
  auto* repo = node.block() && node.block()->item ? node.block()->item->repo : nullptr;
  if (!repo) {
    f->value = std::move(value);
    return;
  }
  bool rec = repo->undoRecording();
  repo->setUndoRecording(false);
  repo->setDirtyMarkingSuppressed(true);
  repo->setFieldValue(*f, std::move(value));
  repo->setDirtyMarkingSuppressed(false);
  repo->setUndoRecording(rec);
}

}  // namespace

// A Mesh item is used directly; any other type except a collection logs a warning and gives null.
// For a collection, the entry names become the options of MeshCollectionEntry, rewritten only when
// they differ. An empty choice gives null.
model::PreparedItem* MeshNode::chooseMeshItem() {
  model::PreparedItem* item = linkedItem("Mesh");
  if (!item) return nullptr;
  if (item->type == "Mesh") return item;
  if (!isCollectionType(item->type)) {
    log::warn("Invalid item type for meshes: " + item->type);
    return nullptr;
  }
  auto entries = collectionEntries(item);
  Json names = Json::array();
  for (const auto& e : entries) names.push_back(e.name);
  if (auto* f = getField("MeshCollectionEntry"); f && block_->item && block_->item->repo &&
                                                 (!f->options || *f->options != names))
    block_->item->repo->setFieldOptions(*f, names);
  std::string chosen = text("MeshCollectionEntry");
  if (chosen.empty()) return nullptr;
  for (const auto& e : entries)
    if (e.name == chosen) return e.mesh;
  // The entry left the collection.
  setFieldValue("MeshCollectionEntry", "");
  return nullptr;
}

// Detaches both the instance event handler and the engine update listener, then clears the handles
// so that a second call does nothing.
void MeshNode::unwatch() {
  if (watched_ && watchHandler_) watched_->off(watchHandler_);
  watched_ = nullptr;
  watchHandler_ = 0;
  if (!meshItemListenerKey_.empty()) engine_.removeUpdateListener(meshItemListenerKey_);
  meshItemListenerKey_.clear();
}

void MeshNode::meshItemFieldChanged(const std::string& field) {
  if (field == "Pivot") {
    applyOrigin();
  } else if (field == "DefaultTransform" && transformable_) {
    const math::Vec3 before = transformable_->scale;
    applyDefaultTransform();
    const math::Vec3 after = transformable_->scale;
    // A body's collision shape is built at its scale: only a new scale needs a new body.
    const bool rescaled = std::abs(after.x - before.x) > 0.001f || std::abs(after.y - before.y) > 0.001f ||
                          std::abs(after.z - before.z) > 0.001f;
    if (rescaled)
      if (auto* physics = engine_.physics()) physics->updateNode(*this);
  }
}

void MeshNode::destroyObjects() {
  // Watchers are dropped here only on final destruction; `build` drops them itself on a rebuild.
  if (state_ == NodeState::ToDestroy) unwatch();
  SgItem::destroyObjects();
}

ItemInstance* MeshNode::getItem() const {
  auto it = resources_.find("mesh");
  // Gives the instance loaded under the "mesh" resource key, or null before a load or after it is
  // freed.
  return it == resources_.end() ? nullptr : it->second.item.get();
}

Task<void> MeshNode::build() {
  // `life` is copied first so that, after the `co_await`, the coroutine can tell whether the node
  // still exists.
  auto life = life_;
  unwatch();
  clone_.reset();
  model_.reset();
  mixer_.reset();
  clipNames_.clear();
  ramps_.clear();
  meshItem_ = chooseMeshItem();
  // With no usable mesh, the loaded resource is freed and the sub-nodes are rebuilt with no model.
  if (!meshItem_) {
    if (hasResource("mesh")) freeResource("mesh");
    rebuildSubNodes(nullptr);
    co_return;
  }
  // The listener is registered before the load. Its callback ignores changes once the node is
  // being destroyed.
  meshItemListenerKey_ = engine_.addUpdateListener(
      meshItem_->id, [this, life](const std::string& field, const Json&, const std::string&, const Json&) {
        if (*life && state_ != NodeState::ToDestroy && state_ != NodeState::Destroyed) meshItemFieldChanged(field);
      });
  auto instance = co_await loadItemResource("mesh", meshItem_, "Mesh");
  if (!*life || !instance) co_return;
  // A mesh instance's model is cloned so that this node's poses do not touch the shared model. A
  // mixer is made only when the model data has animations.
  if (auto* src = dynamic_cast<MeshInstance*>(instance.get())) {
    centerPivot_ = src->centerPivot();
    if (const auto* mi = src->model()) {
      model_ = cloneModelInstance(*mi);
      if (model_) clone_ = model_->root;
      auto data = src->modelData();
      if (data && model_ && !data->animations.empty()) mixer_ = std::make_unique<loaders::AnimationMixer>(*data);
    }
  }
  // Otherwise the instance's plain object tree is cloned, without animation.
  if (!clone_)
    if (auto object = instance->getObject()) clone_ = cloneObjectTree(*object);
  // The model's content arrives later for instances still loading: rebuild then.
  watched_ = instance.get();
  // The handler is attached even when nothing could be cloned yet, so a later content update still
  // triggers a rebuild.
  watchHandler_ = instance->on("item:objectUpdated", [this, life](ItemInstance&) {
    if (*life) requestRecreate();
  });
  if (!clone_) co_return;
  const std::string name = getName();
  clone_->name = meshItem_->name.empty() ? std::string("<unnamed>") : meshItem_->name;
  // The nesting is transformable, then pivot, then clone: DefaultTransform sits on the outer
  // group, and the origin offset sits on the pivot.
  transformable_ = std::make_shared<render::Group>();
  transformable_->name = "Transformable: " + name;
  pivot_ = std::make_shared<render::Group>();
  pivot_->name = "Pivot: " + name;
  transformable_->add(pivot_);
  pivot_->add(clone_);
  transformable_->traverse([&](render::Object3D& o) { own(o); });
  applyDefaultTransform();
  applyOrigin();
  setObject(transformable_);
  rebuildSubNodes(clone_);
  if (mixer_) {
    // Every clip starts playing at weight 0 and time scale 0, so a later weight or speed change
    // shows it without restarting it.
    for (std::size_t i = 0; i < mixer_->clipCount(); ++i) {
      clipNames_.push_back(mixer_->clip(int(i)).name);
      mixer_->play(int(i));
      mixer_->setWeight(int(i), 0);
      mixer_->setTimeScale(int(i), 0);
    }
    weights_.assign(clipNames_.size(), 0);
    timeScales_.assign(clipNames_.size(), 0);
    clamps_.assign(clipNames_.size(), false);
    Json field = getFieldValue("Animations", Json::array());
    // A stored, non-empty Animations list wins. Otherwise the initial all-zero state is written
    // into the field.
    if (field.is_array() && !field.empty()) applyAnimationsField();
    else writeAnimations();
  }
}

void MeshNode::applyDefaultTransform() {
  if (!transformable_ || !meshItem_) return;
  auto* f = meshItem_->field("DefaultTransform");
  if (!f || !f->value.is_object()) return;
  const Json& t = f->value;
  auto v = [&](const char* key, const char* k, float d) {
    // A missing part or component takes the identity value: 0 for position and rotation x, y, z, 1
    // for rotation w, and 1 for scale.
    if (!t.contains(key) || !t[key].is_object()) return d;
    auto it = t[key].find(k);
    return it != t[key].end() && it->is_number() && std::isfinite(it->get<double>()) ? it->get<float>() : d;
  };
  transformable_->position = {v("position", "x", 0), v("position", "y", 0), v("position", "z", 0)};
  math::Quat q{v("rotation", "x", 0), v("rotation", "y", 0), v("rotation", "z", 0), v("rotation", "w", 1)};
  // A near-zero quaternion becomes the default; any other is normalized, so (0, 0, 0, 2) becomes
  // (0, 0, 0, 1).
  transformable_->quaternion = q.length() > 1e-6f ? q.normalized() : math::Quat{};
  transformable_->scale = {v("scale", "x", 1), v("scale", "y", 1), v("scale", "z", 1)};
}

void MeshNode::applyOrigin() {
  if (!pivot_ || !clone_) return;
  std::string mode = text("OriginMode", "Pivot");
  if (mode == "Pivot") {
    // The mesh item's Pivot is used as the offset exactly as stored.
    pivot_->position = itemVec3(meshItem_, "Pivot", {0, 0, 0});
  } else if (mode == "Custom") {
    // CustomPivot is negated, so the point (1, 2, 0) of the model lands on the node origin with
    // the pivot at (-1, -2, 0).
    pivot_->position = -vec3("CustomPivot", {0, 0, 0});
  } else if (mode == "Center") {
    clone_->updateMatrixWorld(true);
    // The box in the clone's own space: its parent chain is identity here.
    math::Box3 box;
    math::Mat4 toLocal = clone_->matrixWorld.inverseOrIdentity();
    // Only Mesh and SkinnedMesh objects that have vertices add to the box, each with its transform
    // relative to the clone.
    clone_->traverse([&](render::Object3D& o) {
      if (o.type() != render::ObjectType::Mesh && o.type() != render::ObjectType::SkinnedMesh) return;
      auto& m = static_cast<render::Mesh&>(o);
      if (!m.geometry || m.geometry->vertexCount() == 0) return;
      m.geometry->computeBoundingBox();
      box.expand(m.geometry->boundingBox.transformed(toLocal * o.matrixWorld));
    });
    // A model with no such geometry falls back to the centre pivot reported by the instance.
    pivot_->position = box.empty() ? centerPivot_ : -box.center();
  } else {
    // An unknown mode leaves the pivot where it was.
    log::warn("Unknown origin mode: " + mode);
  }
}

bool MeshNode::updateEvent(const std::string& field, const Json& value, const std::string& type, const Json& oldValue) {
  if (SgItem::updateEvent(field, value, type, oldValue)) return true;
  if (field == "OriginMode" || field == "CustomPivot") {
    applyOrigin();
    return true;
  }
  if (field == "Mesh") {
    // Clearing the Mesh link also clears any stale collection entry.
    if (value.is_null() || (value.is_string() && value.get<std::string>().empty()))
      if (!text("MeshCollectionEntry").empty()) setFieldValue("MeshCollectionEntry", "");
    requestRecreate();
    return true;
  }
  if (field == "MeshCollectionEntry") {
    requestRecreate();
    return true;
  }
  if (field == "Animations") {
    // `writingAnimations_` stops the node's own write-back from being reapplied.
    if (!writingAnimations_) applyAnimationsField();
    return true;
  }
  // Unlike the light and camera nodes, unhandled fields return false here.
  return false;
}

// ---- animations

int MeshNode::clipOf(const std::string& name) const {
  // Returns the first clip with this name, or -1 after a warning.
  auto it = std::find(clipNames_.begin(), clipNames_.end(), name);
  if (it == clipNames_.end()) {
    log::warn("Could not find animation: " + name);
    return -1;
  }
  return int(it - clipNames_.begin());
}

void MeshNode::applyAnimationsField() {
  if (!mixer_) return;
  Json list = getFieldValue("Animations", Json::array());
  if (!list.is_array()) return;
  // A record is skipped when it is not an object, has no string name or names an unknown clip.
  // Each missing or non-finite value keeps the clip's current setting.
  for (const auto& rec : list) {
    if (!rec.is_object() || !rec.contains("name") || !rec["name"].is_string()) continue;
    auto it = std::find(clipNames_.begin(), clipNames_.end(), rec["name"].get<std::string>());
    if (it == clipNames_.end()) continue;
    int i = int(it - clipNames_.begin());
    auto number = [&](const char* k, double d) {
      return rec.contains(k) && rec[k].is_number() && std::isfinite(rec[k].get<double>()) ? rec[k].get<double>() : d;
    };
    weights_[i] = number("weight", weights_[i]);
    timeScales_[i] = number("timeScale", timeScales_[i]);
    if (rec.contains("clampWhenFinished") && rec["clampWhenFinished"].is_boolean())
      clamps_[i] = rec["clampWhenFinished"].get<bool>();
    mixer_->setWeight(i, float(weights_[i]));
    mixer_->setTimeScale(i, float(timeScales_[i]));
    // Clamped clips play once and hold their last frame; the others repeat `INT32_MAX` times.
    mixer_->setLoop(i, clamps_[i] ? loaders::LoopMode::Once : loaders::LoopMode::Repeat, clamps_[i] ? 1 : INT32_MAX);
    mixer_->setClampWhenFinished(i, clamps_[i]);
    if (!mixer_->isPlaying(i)) mixer_->play(i);
  }
}

void MeshNode::writeAnimations() {
  Json list = Json::array();
  for (std::size_t i = 0; i < clipNames_.size(); ++i) {
    Json rec = Json::object();
    rec["name"] = clipNames_[i];
    rec["weight"] = weights_[i];
    rec["timeScale"] = timeScales_[i];
    rec["clampWhenFinished"] = static_cast<bool>(clamps_[i]);
    list.push_back(std::move(rec));
  }
  // The field is written only when the list differs from what is stored, which avoids needless
  // update events.
  if (getFieldValue("Animations", Json::array()) == list) return;
  writingAnimations_ = true;
  setQuietly(*this, "Animations", std::move(list));
  writingAnimations_ = false;
}

void MeshNode::playAnimation(const std::string& name) {
  int i = clipOf(name);
  if (i < 0 || !mixer_) return;
  // Full weight and normal speed are applied at once, and the clip is started if it is not
  // playing.
  weights_[i] = 1;
  timeScales_[i] = 1;
  mixer_->setWeight(i, 1);
  mixer_->setTimeScale(i, 1);
  if (!mixer_->isPlaying(i)) mixer_->play(i);
  writeAnimations();
}

void MeshNode::stopAnimation(const std::string& name) {
  int i = clipOf(name);
  if (i < 0 || !mixer_) return;
  weights_[i] = 0;
  timeScales_[i] = 0;
  mixer_->setWeight(i, 0);
  mixer_->setTimeScale(i, 0);
  writeAnimations();
}

void MeshNode::setAnimationWeight(const std::string& name, double weight, double durationSeconds) {
  int i = clipOf(name);
  if (i < 0 || !mixer_ || !std::isfinite(weight)) return;
  // Only an earlier weight ramp on this clip is dropped; time-scale ramps keep running.
  std::erase_if(ramps_, [&](const Ramp& r) { return r.clip == i && r.weight; });
  // A positive duration ramps linearly from the recorded weight to the new one. For example, 0 to
  // 1 over 2 s gives a mixer weight of 0.25 after 0.5 s. The recorded weight jumps to the target
  // at once, so the field shows the final value.
  if (durationSeconds > 0)
    ramps_.push_back({i, true, weights_[i], weight, engine_.clock().nowMs(), durationSeconds * 1000});
  else
    mixer_->setWeight(i, float(weight));
  weights_[i] = weight;
  writeAnimations();
}

void MeshNode::setAnimationTimeScale(const std::string& name, double scale, double durationSeconds) {
  int i = clipOf(name);
  if (i < 0 || !mixer_ || !std::isfinite(scale)) return;
  // Works like `setAnimationWeight`, but only for time-scale ramps.
  std::erase_if(ramps_, [&](const Ramp& r) { return r.clip == i && !r.weight; });
  if (durationSeconds > 0)
    ramps_.push_back({i, false, timeScales_[i], scale, engine_.clock().nowMs(), durationSeconds * 1000});
  else
    mixer_->setTimeScale(i, float(scale));
  timeScales_[i] = scale;
  writeAnimations();
}

void MeshNode::setAnimationTime(const std::string& name, double fraction) {
  // NaN fails this check too. The fraction is scaled by the clip's length, so 0.5 of a 4 s clip
  // seeks to 2 s.
  if (!(fraction >= 0 && fraction <= 1)) {
    log::warn("Animation time must be between 0 and 1!");
    return;
  }
  int i = clipOf(name);
  if (i < 0 || !mixer_) return;
  mixer_->setTime(i, float(fraction * mixer_->clip(i).duration));
}

void MeshNode::setAnimationClamp(const std::string& name, bool clamp) {
  int i = clipOf(name);
  if (i < 0 || !mixer_) return;
  clamps_[i] = clamp;
  mixer_->setLoop(i, clamp ? loaders::LoopMode::Once : loaders::LoopMode::Repeat, clamp ? 1 : INT32_MAX);
  mixer_->setClampWhenFinished(i, clamp);
  writeAnimations();
}

Task<void> MeshNode::play() {
  playing_ = true;
  co_return;
}

Task<void> MeshNode::stop() {
  playing_ = false;
  if (mixer_)
    for (std::size_t i = 0; i < clipNames_.size(); ++i) mixer_->setTime(int(i), 0);
  if (mixer_ && model_) {
    mixer_->update(0);
    render::applyPose(*model_, mixer_->poses());
  }
  co_return;
}

// The engine passes milliseconds, while the mixer works in seconds.
void MeshNode::update(double deltaMs) { animate(deltaMs / 1000.0); }

void MeshNode::animate(double seconds) {
  if (!mixer_ || !model_) return;
  double now = engine_.clock().nowMs();
  for (auto it = ramps_.begin(); it != ramps_.end();) {
    // Ramps are timed by the engine clock, not by the frame delta, and each is removed once it
    // reaches its target.
    double f = it->durationMs > 0 ? std::clamp((now - it->startMs) / it->durationMs, 0.0, 1.0) : 1.0;
    double v = it->from + (it->to - it->from) * f;
    if (it->weight) mixer_->setWeight(it->clip, float(v));
    else mixer_->setTimeScale(it->clip, float(v));
    it = f >= 1 ? ramps_.erase(it) : it + 1;
  }
  // A negative or non-finite step is treated as zero, so the pose is still applied without moving
  // time.
  if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
  mixer_->update(float(seconds));
  render::applyPose(*model_, mixer_->poses());
}

// ---- Points

Task<void> PointsNode::build() {
  auto life = life_;
  model::PreparedItem* item = linkedItem("Mesh");
  // For a collection, the last entry whose name matches is used; with no match the node ends up
  // empty.
  if (item && isCollectionType(item->type)) {
    std::string chosen = text("MeshCollectionEntry");
    model::PreparedItem* found = nullptr;
    for (const auto& e : collectionEntries(item))
      if (e.name == chosen) found = e.mesh;
    item = found;
  } else if (item && item->type != "Mesh" && item->type != "Points") {
    log::warn("Invalid item type for meshes: " + item->type);
    item = nullptr;
  }
  if (!item) {
    if (hasResource("mesh")) freeResource("mesh");
    co_return;
  }
  // Points items load as Points resources, and everything else loads as Mesh.
  auto instance = co_await loadItemResource("mesh", item, item->type == "Points" ? "Points" : "Mesh");
  if (!*life || !instance) co_return;
  auto source = instance->getObject();
  if (!source) co_return;
  auto group = std::make_shared<render::Group>();
  group->name = "Points: " + getName();
  auto material = std::make_shared<render::Material>(render::MaterialType::Points);
  material->pointSize = 2;
  material->sizeAttenuation = false;
  source->updateMatrixWorld(true);
  math::Mat4 toLocal = source->matrixWorld.inverseOrIdentity();
  // Each mesh, skinned mesh or points object becomes one Points object that shares its geometry
  // and the single 2-pixel material. Each is placed by its transform relative to the source root.
  source->traverse([&](render::Object3D& o) {
    if (o.type() != render::ObjectType::Mesh && o.type() != render::ObjectType::SkinnedMesh &&
        o.type() != render::ObjectType::Points)
      return;
    auto& m = static_cast<render::Mesh&>(o);
    if (!m.geometry) return;
    auto points = std::make_shared<render::Points>(m.geometry, material);
    math::Vec3 p, s;
    math::Quat q;
    (toLocal * o.matrixWorld).decompose(p, q, s);
    points->position = p;
    points->quaternion = q;
    points->scale = s;
    group->add(points);
  });
  group->traverse([&](render::Object3D& o) { own(o); });
  setObject(group);
}

bool PointsNode::updateEvent(const std::string& field, const Json& value, const std::string& type,
                             const Json& oldValue) {
  if (SgItem::updateEvent(field, value, type, oldValue)) return true;
  // Any field that changes the point source rebuilds the node; the rest return false.
  if (field == "Mesh" || field == "MeshCollectionEntry" || field == "MeshCollectionItem" || field == "SourceType") {
    requestRecreate();
    return true;
  }
  return false;
}

}  // namespace q::engine
