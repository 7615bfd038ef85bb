#include "engine/loading/instances/project_instance.hpp"

#include "core/log.hpp"
#include "engine/loading/instances/scene_instance.hpp"
#include "engine/loading/instances/variable_set_instance.hpp"
#include "engine/loading/loading_events.hpp"
#include "engine/loading/loading_manager.hpp"
#include "engine/scene/scene_graph.hpp"
#include "engine/variables.hpp"
#include "platform/event_bus.hpp"
#include "platform/model/content.hpp"
#include "platform/model/item_repo.hpp"

namespace q::engine {

namespace {

Task<void> refreshList(std::shared_ptr<bool> alive, LinkedList* list) {
  if (!*alive) co_return;
  co_await list->refresh();
}

bool blockFlag(model::Block& b, const char* name, bool def) {
  auto* f = b.findField(name);
  return f && f->value.is_boolean() ? f->value.get<bool>() : def;
}

}  // namespace

ProjectInstance::ProjectInstance(Engine& engine, model::PreparedItem* item, LodMode lodMode)
    : ItemInstance(engine, item, lodMode) {
  scenes_ = std::make_unique<LinkedList>(*this, "Scenes", "Scene", "Scene");
  scenes_->shouldLoad = [](model::Block& b) { return blockFlag(b, "Load", true); };
  scenes_->duplicateMessage = "Scene is already in use in the project. Cannot load it more than once!";
  scenes_->onEntryChanged = [this](LinkedListEntry& e, const std::string& field) { sceneEntryChanged(e, field); };
  scenes_->onEntryRemoved = [this](LinkedListEntry& e) {
    auto& bus = engine_.eventBus();
    deactivate(e.blockId);
    bus.emit("project:sceneUnloaded", e.blockId);
    if (primaryBlock_ == e.blockId) primaryBlock_.clear();
    emit("item:objectUpdated");
  };
  variableSetList_ = std::make_unique<LinkedList>(*this, "VariableSets", "VariableSet", "VariableSet");
  variableSetList_->onEntryChanged = [this](LinkedListEntry&, const std::string&) { variableSetsChanged(); };
  variableSetList_->onEntryRemoved = [this](LinkedListEntry&) { variableSetsChanged(); };
  fonts_ = std::make_unique<LinkedList>(*this, "CanvasFonts", "Font", "Font");
}

ProjectInstance::~ProjectInstance() {
  *alive_ = false;
  if (!abandoned() && !engineGone() && engine_.project() == this) engine_.setProject(nullptr);
}

std::vector<std::string> ProjectInstance::layerNames() const {
  std::vector<std::string> names;
  Json v = getFieldValue("LayerNames");
  if (v.is_array())
    for (const auto& n : v) {
      if (static_cast<int>(names.size()) == kLayerCount) break;
      names.push_back(n.is_string() ? n.get<std::string>() : std::string());
    }
  names.resize(kLayerCount);
  return names;
}

void ProjectInstance::applyLayerNames() {
  Json v = getFieldValue("LayerNames");
  if (v.is_array() && static_cast<int>(v.size()) == kLayerCount) return;
  Json fixed = Json::array();
  for (const auto& n : layerNames()) fixed.push_back(n);
  if (getField("LayerNames")) setFieldValue("LayerNames", std::move(fixed));
}

std::optional<double> ProjectInstance::getAspectRatio() const {
  Json v = getFieldValue("AspectRatio", "Not defined");
  const std::string a = v.is_string() ? v.get<std::string>() : "";
  if (a == "Standard (4:3)") return 4.0 / 3.0;
  if (a == "Widescreen (16:9)") return 16.0 / 9.0;
  if (a == "Ultrawide (21:9)") return 21.0 / 9.0;
  if (a == "Custom") {
    Json c = getFieldValue("CustomAspect");
    if (c.is_number() && c.get<double>() > 0 && std::isfinite(c.get<double>())) return c.get<double>();
  }
  return std::nullopt;
}

WaitMode ProjectInstance::getExecutionWaitMode() const {
  Json v = getFieldValue("StartExecution");
  const std::string s = v.is_string() ? v.get<std::string>() : "";
  if (s == "After loading minimum LOD") return WaitMode::Ready;
  if (s == "After loading everything") return WaitMode::Finished;
  return WaitMode::None;
}

void ProjectInstance::setGravity(math::Vec3 g) {
  Json v = Json::object();
  v["x"] = g.x;
  v["y"] = g.y;
  v["z"] = g.z;
  setFieldValue("Gravity", std::move(v));
  Json enabled = getFieldValue("PhysicsEnabled", false);
  if (engine_.physics() && enabled.is_boolean() && enabled.get<bool>()) engine_.physics()->start(g.x, g.y, g.z);
}

Task<void> ProjectInstance::create(InstanceOptions) {
  if (!engine_.project()) engine_.setProject(this);
  setState(ReadyState::Created);
  co_return;
}

Task<void> ProjectInstance::load(InstanceOptions) {
  std::shared_ptr<bool> alive = alive_;
  applyLayerNames();
  // The collision matrix and pointer lock are read by physics and the
  // player when the game starts.
  co_await variableSetList_->refresh();
  if (!*alive || destroyed()) co_return;
  co_await scenes_->refresh();
  if (!*alive || destroyed()) co_return;
  co_await fonts_->refresh();
  if (!*alive || destroyed()) co_return;
  variableSetsChanged();
  emit("item:objectUpdated");
  setState(ReadyState::Finished);
}

Json ProjectInstance::entryValue(const LinkedListEntry& e, const std::string& field, const Json& def) const {
  if (!e.block) return def;
  auto* f = e.block->findField(field);
  return f && !f->value.is_null() ? f->value : def;
}

void ProjectInstance::setEntryValue(LinkedListEntry& e, const std::string& field, Json value) {
  if (!e.block) return;
  if (auto* f = e.block->findField(field)) engine_.itemRepo().setFieldValue(*f, std::move(value));
}

void ProjectInstance::sceneEntryChanged(LinkedListEntry& e, const std::string& field) {
  auto& bus = engine_.eventBus();
  if (field == "Load") {
    spawn(engine_.executor(), refreshList(alive_, scenes_.get()));
    return;
  }
  auto* scene = dynamic_cast<SceneInstance*>(e.instance.get());
  if (field == "Scene" && scene) bus.emit("project:sceneLoaded", scene->getId());

  const bool active = scene && entryValue(e, "Active", true) == Json(true);
  const bool announced = activeScenes_.count(e.blockId) > 0;
  if (announced && field == "Scene") deactivate(e.blockId);  // another scene in the entry
  if (active && !activeScenes_.count(e.blockId)) {
    activate(e, *scene);
  } else if (!active && announced) {
    deactivate(e.blockId);
  } else if (active && field == "Transform") {
    deactivate(e.blockId);
    activate(e, *scene);
  }

  if (field == "Primary" || field == "Scene") {
    const bool primary = entryValue(e, "Primary", false) == Json(true);
    if (primary && scene) {
      keepOnePrimary(e.blockId);
    } else if (!primary && field == "Primary" && primaryBlock_ == e.blockId) {
      // One loaded scene stays primary.
      setEntryValue(e, "Primary", true);
    }
  }
  emit("item:objectUpdated");
}

namespace {


math::Mat4 transformOf(const Json& t) {
  auto vec = [](const Json& v, math::Vec3 def) {
    if (!v.is_object()) return def;
    auto n = [&](const char* k, float d) {
      auto it = v.find(k);
      return it != v.end() && it->is_number() && std::isfinite(it->get<double>()) ? it->get<float>() : d;
    };
    return math::Vec3{n("x", def.x), n("y", def.y), n("z", def.z)};
  };
  if (!t.is_object()) return math::Mat4{};
  math::Vec3 pos = vec(t.value("position", Json()), {0, 0, 0});
  math::Vec3 scale = vec(t.value("scale", Json()), {1, 1, 1});
  math::Quat rot;
  const Json r = t.value("rotation", Json());
  if (r.is_object()) {
    auto n = [&](const char* k, float d) {
      auto it = r.find(k);
      return it != r.end() && it->is_number() && std::isfinite(it->get<double>()) ? it->get<float>() : d;
    };
    rot = math::Quat{n("x", 0), n("y", 0), n("z", 0), n("w", 1)};
  }
  return math::Mat4::compose(pos, rot, scale);
}

}  // namespace

Task<void> ProjectInstance::buildGraph(std::shared_ptr<bool> alive, ProjectInstance* self, SceneGraph* graph,
                                       ItemInstance* scene, std::string blockId) {
  co_await graph->createFromSceneItem(scene);
  // The entry may have been deactivated (its graph gone) meanwhile.
  if (!*alive || self->destroyed()) co_return;
  auto it = self->activeScenes_.find(blockId);
  if (it == self->activeScenes_.end() || it->second != graph) co_return;
  if (graph->root()) graph->root()->onSceneActivated();
  self->engine_.eventBus().emit("project:sceneActivated", graph->id());
}

void ProjectInstance::activate(LinkedListEntry& e, SceneInstance& scene) {
  // Each activation gets a graph of its own in the main collection, placed by the entry's Transform.
  auto graph = std::make_unique<SceneGraph>(engine_);
  SceneGraph* raw = graph.get();
  engine_.mainSceneGraphCollection().addSceneGraph(std::move(graph), true, transformOf(entryValue(e, "Transform", Json())));
  activeScenes_[e.blockId] = raw;
  if (primaryBlock_ == e.blockId) engine_.mainSceneGraphCollection().setPrimarySceneGraph(raw);
  spawn(engine_.executor(), buildGraph(alive_, this, raw, &scene, e.blockId));
}

void ProjectInstance::deactivate(const std::string& blockId) {
  auto it = activeScenes_.find(blockId);
  if (it == activeScenes_.end()) return;
  SceneGraph* graph = it->second;
  activeScenes_.erase(it);
  // At engine shutdown the collection destroys its graphs before the
  // instances go: this one is gone already.
  if (!engine_.mainSceneGraphCollection().holds(graph)) return;
  const std::string id = graph->id();
  engine_.mainSceneGraphCollection().removeSceneGraph(graph);
  engine_.eventBus().emit("project:sceneDeactivated", id);
}

void ProjectInstance::keepOnePrimary(const std::string& blockId) {
  primaryBlock_ = blockId;
  for (auto* other : scenes_->ordered()) {
    if (other->blockId == blockId) {
      auto active = activeScenes_.find(blockId);
      if (active != activeScenes_.end()) engine_.mainSceneGraphCollection().setPrimarySceneGraph(active->second);
      continue;
    }
    if (other->instance && entryValue(*other, "Primary", false) == Json(true)) setEntryValue(*other, "Primary", false);
  }
}

void ProjectInstance::variableSetsChanged() {
  auto& vars = engine_.variables();
  for (const auto& [name, set] : variableSets_) vars.unregisterSet(name);
  variableSets_.clear();
  for (auto* e : variableSetList_->ordered()) {
    auto* set = dynamic_cast<VariableSetInstance*>(e->instance.get());
    if (!set) continue;
    Json name = entryValue(*e, "Name", "");
    std::string n = name.is_string() && !name.get<std::string>().empty() ? name.get<std::string>() : set->getName();
    variableSets_[n] = set;
    std::vector<VariableDef> defs;
    for (const auto& [id, v] : set->variables()) defs.push_back(VariableDef{v.name, v.type, v.value});
    vars.registerSet(n, std::move(defs));
    // A changed set is registered again.
    if (!setListeners_.count(set->instanceId())) {
      ProjectInstance* self = this;
      std::shared_ptr<bool> alive = alive_;
      setListeners_[set->instanceId()] = set->on("item:objectUpdated", [self, alive](ItemInstance&) {
        if (*alive) self->variableSetsChanged();
      });
    }
  }
  emit("item:objectUpdated");
}

SceneInstance* ProjectInstance::primaryScene() const {
  for (auto* e : scenes_->ordered())
    if (e->blockId == primaryBlock_) return dynamic_cast<SceneInstance*>(e->instance.get());
  return nullptr;
}

std::vector<ProjectInstance::SceneEntry> ProjectInstance::scenes() const {
  std::vector<SceneEntry> out;
  for (auto* e : scenes_->ordered()) {
    SceneEntry s;
    s.blockId = e->blockId;
    s.scene = dynamic_cast<SceneInstance*>(e->instance.get());
    s.load = entryValue(*e, "Load", true) == Json(true);
    s.active = activeScenes_.count(e->blockId) > 0;
    s.primary = e->blockId == primaryBlock_;
    out.push_back(s);
  }
  return out;
}

void ProjectInstance::updateEvent(const std::string& field, const Json&, const std::string&, const Json&) {
  if (field == "Scenes") {
    spawn(engine_.executor(), refreshList(alive_, scenes_.get()));
  } else if (field == "VariableSets") {
    spawn(engine_.executor(), refreshList(alive_, variableSetList_.get()));
  } else if (field == "CanvasFonts") {
    spawn(engine_.executor(), refreshList(alive_, fonts_.get()));
  } else if (field == "AspectRatio" || field == "CustomAspect") {
    engine_.eventBus().emit(ProjectAspectRatioChanged{getAspectRatio().value_or(0)});
  } else if (field == "LayerNames") {
    applyLayerNames();
  }
}

std::vector<ItemInstance::Dependency> ProjectInstance::dependencies() const {
  std::vector<Dependency> out;
  scenes_->addDependencies(out);
  variableSetList_->addDependencies(out);
  return out;
}

bool ProjectInstance::isReadyForUse() const { return scenes_->allLoaded() && variableSetList_->allLoaded(); }

Task<void> ProjectInstance::play() {
  Json enabled = getFieldValue("PhysicsEnabled", false);
  if (engine_.physics() && enabled.is_boolean() && enabled.get<bool>()) {
    const math::Vec3 g = gravity();
    engine_.physics()->start(g.x, g.y, g.z);
  }
  co_return;
}

Task<void> ProjectInstance::stop() {
  Json enabled = getFieldValue("PhysicsEnabled", false);
  if (engine_.physics() && enabled.is_boolean() && enabled.get<bool>()) engine_.physics()->stop();
  co_return;
}

void ProjectInstance::destroy() {
  *alive_ = false;
  std::vector<std::string> active;
  for (const auto& [blockId, graph] : activeScenes_) active.push_back(blockId);
  for (const auto& blockId : active) deactivate(blockId);
  for (const auto& [name, set] : variableSets_) engine_.variables().unregisterSet(name);
  variableSets_.clear();
  scenes_->clear();
  variableSetList_->clear();
  fonts_->clear();
  if (engine_.project() == this) engine_.setProject(nullptr);
  ItemInstance::destroy();
}

}  // namespace q::engine
