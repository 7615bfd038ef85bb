#include "engine/loading/instances/scene_instance.hpp"

#include <set>

#include "core/log.hpp"
#include "engine/loading/instances/code_instances.hpp"
#include "engine/loading/instances/texture_instance.hpp"
#include "engine/loading/loading_manager.hpp"
#include "engine/engine.hpp"
#include "engine/scene/scene_graph.hpp"
#include "platform/event_bus.hpp"
#include "platform/model/content.hpp"
#include "platform/model/item_repo.hpp"

namespace q::engine {

SceneInstance::SceneInstance(Engine& engine, model::PreparedItem* item, LodMode lodMode, bool prefab)
    : ItemInstance(engine, item, lodMode), prefab_(prefab), scene_(std::make_shared<render::Scene>()) {
  scene_->name = prefab_ ? "Prefab: '" + getName() + "'" : getName();
}

SceneInstance::~SceneInstance() {
  *alive_ = false;
  // An abandoned instance may outlive the engine (a load still running
  // when it went); it let go of the bus when it was abandoned.
  if (!abandoned() && !engineGone()) engine_.eventBus().offByOwner("scene:updated", this);
}

SceneCameraMode SceneInstance::cameraMode() const {
  if (prefab_) return SceneCameraMode::Automatic;
  Json v = getFieldValue("CameraMode");
  const std::string mode = v.is_string() ? v.get<std::string>() : "";
  if (mode == "Automatic user controllable camera") return SceneCameraMode::Automatic;
  if (mode == "Composer") return SceneCameraMode::Composer;
  return SceneCameraMode::Main;
}

void SceneInstance::readFields() {
  if (prefab_) return;
  Json mode = getFieldValue("BackgroundMode", "None");
  const std::string m = mode.is_string() ? mode.get<std::string>() : "None";
  if (m == "Color")
    backgroundMode_ = BackgroundMode::Color;
  else if (m == "Image")
    backgroundMode_ = BackgroundMode::Image;
  else if (m == "Environment map")
    backgroundMode_ = BackgroundMode::EnvironmentMap;
  else if (m == "Shader")
    backgroundMode_ = BackgroundMode::Shader;
  else
    backgroundMode_ = BackgroundMode::None;
  auto num = [&](const char* name, float def) {
    Json v = getFieldValue(name);
    return v.is_number() && std::isfinite(v.get<double>()) ? v.get<float>() : def;
  };
  scene_->environmentIntensity = num("EnvironmentIntensity", 1);
  scene_->backgroundBlurriness = num("BackgroundBlurriness", 0);
  scene_->backgroundIntensity = num("BackgroundIntensity", 1);
  clearColor_ = toColorObjRgb(getFieldValue("ClearColor"), {0, 0, 0});
  Json shadow = getFieldValue("ShadowType");
  shadowType_ = shadow.is_string() ? shadow.get<std::string>() : "PCF Shadow Map";
}

void SceneInstance::applyBackground() {
  scene_->backgroundColor.reset();
  scene_->backgroundTexture.reset();
  scene_->backgroundEnvironment.reset();
  switch (backgroundMode_) {
    case BackgroundMode::None:
      break;
    case BackgroundMode::Color:
      scene_->backgroundColor = toColorObjRgb(getFieldValue("BackgroundColor"), {0, 0, 0});
      break;
    case BackgroundMode::Image:
      if (auto* tex = dynamic_cast<TextureInstance*>(background_.get())) scene_->backgroundTexture = tex->texture();
      break;
    case BackgroundMode::EnvironmentMap:
      // Null until the frame renderer has prefiltered the image.
      scene_->backgroundEnvironment = environmentMap_;
      break;
    case BackgroundMode::Shader:
      // Drawing the shader needs the GL renderer: the frame renderer reads
      // backgroundShader() while this mode is on.
      break;
  }
}

render::TexturePtr SceneInstance::pendingEnvironment() const {
  auto* tex = dynamic_cast<TextureInstance*>(environment_.get());
  if (!tex || !tex->texture()) return nullptr;
  const auto& t = tex->texture();
  if (t == environmentSource_ && t->version == environmentSourceVersion_) return nullptr;
  return t;
}

void SceneInstance::setEnvironmentMap(const render::TexturePtr& source, std::shared_ptr<render::EnvironmentMap> env) {
  environmentSource_ = source;
  environmentSourceVersion_ = source ? source->version : 0;
  environmentMap_ = std::move(env);
  scene_->environment = environmentMap_;
  applyBackground();
  emit("item:objectUpdated");
}

Task<void> SceneInstance::create(InstanceOptions options) {
  addToEngine_ = options.addToEngine;
  // A node of this scene rebuilt: whoever shows the scene redraws it.
  engine_.eventBus().on(
      "scene:updated",
      [this](const EventArgs& args) {
        if (args.empty() || destroyed()) return;
        const auto* scene = std::any_cast<std::shared_ptr<render::Scene>>(&args[0]);
        if (!scene || *scene != scene_) return;
        emit("item:objectUpdated");
        emitContentUpdated();
      },
      this);
  readFields();
  applyBackground();
  if (!prefab_) engine_.setShadowType(shadowType_);
  co_await buildGraph();
  setState(ReadyState::Created);
}

Task<void> SceneInstance::buildGraph() {
  // The graph is built from the item's blocks by the scene graph itself.
  ownedGraph_ = std::make_unique<SceneGraph>(engine_);
  graph_ = ownedGraph_.get();
  co_return;
}

void SceneInstance::releaseForAbandon() {
  engine_.eventBus().offByOwner("scene:updated", this);
  ownedGraph_.reset();
  graph_ = nullptr;
}

std::unique_ptr<SceneGraph> SceneInstance::takeSceneGraph() { return std::move(ownedGraph_); }

Task<std::shared_ptr<ItemInstance>> SceneInstance::loadLink(std::string usage, std::string type,
                                                            InstanceOptions options) {
  model::PreparedItem* item = getLinkItem(usage);
  if (!item) co_return nullptr;
  try {
    Json values;
    auto task = engine_.loadingManager().load(instanceId_ + "/" + usage, item, std::move(type), options,
                                              std::move(values));
    auto result = co_await std::move(task);
    co_return result;
  } catch (const std::exception& e) {
    log::warn("Scene " + getName() + ": " + usage + " " + item->name + " could not be loaded: " + e.what());
  }
  co_return nullptr;
}

Task<void> SceneInstance::loadLinks() {
  std::shared_ptr<bool> alive = alive_;
  auto release = [this](std::shared_ptr<ItemInstance>& slot, const char* usage) {
    if (!slot) return;
    auto old = std::move(slot);
    slot.reset();
    engine_.loadingManager().unload(instanceId_ + "/" + usage, old.get());
  };
  struct Link {
    const char* usage;
    const char* type;
    std::shared_ptr<ItemInstance>* slot;
    bool environment;
  };
  const Link links[] = {{"Background", "Image", &background_, false},
                        {"BackgroundShader", "BackgroundShader", &backgroundShader_, false},
                        {"Environment", "Image", &environment_, true},
                        {"Composition", "Composition", &composition_, false}};
  for (const auto& l : links) {
    model::PreparedItem* target = getLinkItem(l.usage);
    if (*l.slot && (*l.slot)->getItem() == target) continue;
    release(*l.slot, l.usage);
    if (l.environment && environmentSource_) {
      environmentSource_.reset();
      environmentMap_.reset();
      scene_->environment.reset();
    }
    if (!target) continue;
    InstanceOptions o;
    o.isEnvironmentMap = l.environment;
    std::string type = l.type;
    auto task = loadLink(l.usage, std::move(type), o);
    auto inst = co_await std::move(task);
    if (!*alive || destroyed()) co_return;
    *l.slot = inst;
    if (inst) {
      SceneInstance* self = this;
      inst->on("item:objectUpdated", [self, alive](ItemInstance&) {
        if (!*alive) return;
        self->applyBackground();
        self->emit("item:objectUpdated");
      });
    }
  }

  // Scripts on the item's blocks.
  if (scripts_.empty() && item_) {
    std::set<model::PreparedItem*> scriptItems;
    for (auto& f : item_->fieldInstances.fields)
      model::forEachBlock(f.blocks, [&](model::Block& b) {
        for (auto& s : b.scripts)
          if (s && s->item) scriptItems.insert(s->item);
      });
    for (auto* script : scriptItems) {
      try {
        InstanceOptions o;
        auto task = engine_.loadingManager().loadScript(instanceId_ + "/script/" + script->id, script, o);
        auto inst = co_await std::move(task);
        if (!*alive || destroyed()) co_return;
        if (inst) scripts_.push_back(inst);
      } catch (const std::exception& e) {
        log::warn("Scene " + getName() + ": script " + script->name + " could not be loaded: " + e.what());
      }
    }
  }
  applyBackground();
}

Task<void> SceneInstance::load(InstanceOptions options) {
  std::shared_ptr<bool> alive = alive_;
  co_await loadLinks();
  if (!*alive || destroyed()) co_return;
  (void)options;
  emit("item:objectUpdated");
  setState(ReadyState::Finished);
}

Task<void> SceneInstance::reloadLinks(std::shared_ptr<bool> alive, SceneInstance* self) {
  co_await self->loadLinks();
  if (!*alive || self->destroyed()) co_return;
  self->emit("item:objectUpdated");
  self->emitContentUpdated();
}

void SceneInstance::updateEvent(const std::string& field, const Json&, const std::string&, const Json&) {
  if (field == "Background" || field == "BackgroundShader" || field == "Environment" || field == "Composition") {
    spawn(engine_.executor(), reloadLinks(alive_, this));
    return;
  }
  if (field == "BackgroundMode" || field == "BackgroundColor" || field == "EnvironmentIntensity" ||
      field == "BackgroundBlurriness" || field == "BackgroundIntensity" || field == "ClearColor" ||
      field == "ShadowType" || field == "CameraMode") {
    readFields();
    applyBackground();
    if (field == "ShadowType" && !prefab_) engine_.setShadowType(shadowType_);
    emit("item:objectUpdated");
  }
}

std::vector<ItemInstance::Dependency> SceneInstance::dependencies() const {
  std::vector<Dependency> out;
  for (const auto* slot : {&background_, &backgroundShader_, &environment_, &composition_})
    if (*slot) out.push_back({slot->get()});
  for (const auto& s : scripts_) out.push_back({s.get()});
  return out;
}

Task<void> SceneInstance::play() {
  if (!prefab_ && engine_.physics() && engine_.itemRepo().activeItem() == item_) engine_.physics()->start(0, -9.81, 0);
  co_return;
}

Task<void> SceneInstance::stop() {
  if (!prefab_ && engine_.physics() && engine_.itemRepo().activeItem() == item_) engine_.physics()->stop();
  co_return;
}

void SceneInstance::destroy() {
  *alive_ = false;
  engine_.eventBus().offByOwner("scene:updated", this);
  auto& lm = engine_.loadingManager();
  const std::pair<std::shared_ptr<ItemInstance>*, const char*> slots[] = {{&background_, "Background"},
                                                                          {&backgroundShader_, "BackgroundShader"},
                                                                          {&environment_, "Environment"},
                                                                          {&composition_, "Composition"}};
  for (auto& [slot, usage] : slots) {
    if (!*slot) continue;
    auto old = std::move(*slot);
    slot->reset();
    lm.unload(instanceId_ + "/" + usage, old.get());
  }
  for (auto& s : scripts_) lm.unload(instanceId_ + "/script/" + s->getId(), s.get());
  scripts_.clear();
  ownedGraph_.reset();
  graph_ = nullptr;
  ItemInstance::destroy();
}

}  // namespace q::engine
