// The `sceneobject` library: what scripts do to scene nodes. Field writes
// go through the node's setter, so the ItemRepo records them (the editor's
// undo while editing, the player's rollback list while playing).
#include "scripting/libs/sceneobject_lib.hpp"

#include <algorithm>
#include <cmath>
#include <functional>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "engine/engine.hpp"
#include "engine/loading/item_instance.hpp"
#include "engine/loading/loading_manager.hpp"
#include "engine/scene/script_methods.hpp"
#include "engine/scene/scene_graph.hpp"
#include "engine/scene/sg_item.hpp"
#include "platform/model/content.hpp"
#include "platform/model/item_repo.hpp"
#include "platform/model/schema.hpp"
#include "scripting/host/script_runtime.hpp"
#include "scripting/libs/scene_fields.hpp"
#include "scripting/libs/scene_support.hpp"

namespace q::scripting {

using engine::SgItem;
using scene::arg;
using scene::itemArg;
using scene::nodeArg;
using scene::stringArg;

namespace {

constexpr double kDeg = 3.14159265358979323846 / 180.0;

Json transformOf(math::Vec3 p, math::Quat q, math::Vec3 s) {
  return Json{{"position", scene::vec3Json(p)},
              {"rotation", Json{{"x", q.x}, {"y", q.y}, {"z", q.z}, {"w", q.w}}},
              {"scale", scene::vec3Json(s)}};
}

struct Trs {
  math::Vec3 p, s{1, 1, 1};
  math::Quat q;
};

Trs currentTransform(const SgItem& node) {
  Trs t;
  Json j = node.getTransform();
  auto v = [&](const char* part, const char* k, double def) {
    const Json& o = j[part];
    return o.is_object() && o.contains(k) && o[k].is_number() ? o[k].get<float>() : float(def);
  };
  t.p = {v("position", "x", 0), v("position", "y", 0), v("position", "z", 0)};
  t.s = {v("scale", "x", 1), v("scale", "y", 1), v("scale", "z", 1)};
  t.q = {v("rotation", "x", 0), v("rotation", "y", 0), v("rotation", "z", 0), v("rotation", "w", 1)};
  return t;
}

// Searches below `root` only (the root itself excluded), descending into
// the graphs that Prefab nodes show.
void walkBelow(SgItem& root, const std::function<void(SgItem&)>& fn) {
  for (const auto& c : root.getChildren()) {
    fn(*c);
    walkBelow(*c, fn);
  }
  if (auto* g = root.shownGraph(); g && g->root()) {
    fn(*g->root());
    walkBelow(*g->root(), fn);
  }
}

std::vector<SgItem*> findBelow(SgItem& root, const std::function<bool(SgItem&)>& pred) {
  std::vector<SgItem*> out;
  walkBelow(root, [&](SgItem& n) {
    if (pred(n)) out.push_back(&n);
  });
  return out;
}

double ease(const std::string& name, double t) {
  if (name == "easeInQuad") return t * t;
  if (name == "easeOutQuad") return t * (2 - t);
  if (name == "easeInOutQuad") return t < 0.5 ? 2 * t * t : -1 + (4 - 2 * t) * t;
  if (name == "easeInCubic") return t * t * t;
  if (name == "easeOutCubic") return 1 - std::pow(1 - t, 3);
  if (name == "easeInOutCubic") return t < 0.5 ? 4 * t * t * t : 1 - std::pow(-2 * t + 2, 3) / 2;
  return t;
}

}  // namespace

SceneObjectLibrary::SceneObjectLibrary() : SceneLibrary("sceneobject") {}

SceneObjectLibrary::~SceneObjectLibrary() {
  for (auto& [id, a] : animations_) engine().clock().clearInterval(a.timer);
}

void SceneObjectLibrary::dispose() {
  // The runtime cancels its animations (which stops our timers) before this.
  for (auto& [id, a] : animations_) engine().clock().clearInterval(a.timer);
  animations_.clear();
  snapshots_.clear();
  nextSnapshot_ = 1;
  // A reset comes with every play start (and stop): nodes marked by
  // setAutoRecreate are rebuilt then.
  for (const auto& id : recreateOnPlay_)
    if (SgItem* n = engine().activeSceneGraphCollection().findItemById(id).node)
      spawn(engine().executor(), n->recreate(true));
  SceneLibrary::dispose();
}

RuntimeLibrary::Functions SceneObjectLibrary::functions() {
  Functions f = {
      {"findAllByName", [this](CallContext& c) { return findAll(c, "name"); }},
      {"findByName", [this](CallContext& c) { return findFirst(c); }},
      {"findByTag", [this](CallContext& c) { return findAll(c, "tag"); }},
      {"findById",
       [](CallContext& c) -> LibAnswer {
         const Json& id = arg(c.payload, "id");
         if (!id.is_string()) return Json();
         auto found = c.engine().activeSceneGraphCollection().findItemById(id.get<std::string>());
         return found.node ? c.runtime.handleOf(found.node) : Json();
       }},
      {"create", [this](CallContext& c) { return create(c); }},
      {"getName",
       [](CallContext& c) -> LibAnswer {
         auto* n = nodeArg(c, "getName");
         return n ? Json(n->getName()) : Json();
       }},
      {"getDisplayName",
       [](CallContext& c) -> LibAnswer {
         auto* n = nodeArg(c, "getDisplayName");
         return n ? Json(n->getDisplayName()) : Json();
       }},
      {"getType",
       [](CallContext& c) -> LibAnswer {
         auto* n = nodeArg(c, "getType");
         return n ? Json(n->getType()) : Json();
       }},
      {"get",
       [this](CallContext& c) -> LibAnswer {
         auto* n = nodeArg(c, "get");
         auto name = stringArg(c, "get", "name");
         if (!n || !name) return Json();
         auto* field = n->getField(*name);
         if (!field) return Json();  // reads of absent fields are nil, quietly
         return fieldAnswer(c, *this, *field, true);
       }},
      {"getLinkItem",
       [this](CallContext& c) -> LibAnswer {
         auto* n = nodeArg(c, "getLinkItem");
         auto name = stringArg(c, "getLinkItem", "name");
         if (!n || !name) return Json();
         auto* field = n->getField(*name);
         if (!field || !field->isLink()) return Json();
         return fieldAnswer(c, *this, *field, false);
       }},
      {"set",
       [](CallContext& c) -> LibAnswer {
         auto* n = nodeArg(c, "set");
         auto name = stringArg(c, "set", "name");
         if (!n || !name) return Json();
         auto* field = n->getField(*name);
         if (!field) {
           log::error("Field " + *name + " not found!");
           return Json();
         }
         if (auto v = fieldValueFromScript(c, *field, arg(c.payload, "value"))) n->setFieldValue(*name, std::move(*v));
         return Json();
       }},
      {"setLinkItem",
       [](CallContext& c) -> LibAnswer {
         auto* n = nodeArg(c, "setLinkItem");
         auto name = stringArg(c, "setLinkItem", "name");
         if (!n || !name) return Json();
         auto* field = n->getField(*name);
         if (!field || !field->isLink()) {
           log::error("Field " + *name + " not found!");
           return Json();
         }
         if (auto v = fieldValueFromScript(c, *field, arg(c.payload, "item"))) n->setFieldValue(*name, std::move(*v));
         return Json();
       }},
      {"getFieldOptions",
       [](CallContext& c) -> LibAnswer {
         auto* n = nodeArg(c, "getFieldOptions");
         auto name = stringArg(c, "getFieldOptions", "name");
         if (!n || !name) return Json();
         auto* field = n->getField(*name);
         if (!field || !field->currentOptions().is_array()) return Json();
         Json out = Json::array();
         for (const auto& o : field->currentOptions()) out.push_back(o.is_object() && o.contains("value") ? o["value"] : o);
         return out;
       }},
      {"animateFieldValue", [this](CallContext& c) { return animate(c); }},
      {"cancelAnimation",
       [this](CallContext& c) -> LibAnswer {
         const Json& id = arg(c.payload, "id");
         if (id.is_number_integer()) {
           int n = id.get<int>();
           cancelAnimation(n);
           c.runtime.removeAnimation(n);
         }
         return Json();
       }},
      {"setPosition", [this](CallContext& c) { return transformOp(c, "setPosition"); }},
      {"translate", [this](CallContext& c) { return transformOp(c, "translate"); }},
      {"rotate", [this](CallContext& c) { return transformOp(c, "rotate"); }},
      {"scale", [this](CallContext& c) { return transformOp(c, "scale"); }},
      {"getTransform",
       [](CallContext& c) -> LibAnswer {
         auto* n = nodeArg(c, "getTransform");
         return n ? n->getTransform() : Json();
       }},
      {"setTransform",
       [](CallContext& c) -> LibAnswer {
         auto* n = nodeArg(c, "setTransform");
         if (!n) return Json();
         std::string error;
         auto t = scriptValueForField("Transform", "Transform", arg(c.payload, "transform"), nullptr, error);
         if (!t) {
           log::error(error);
           return Json();
         }
         n->setFieldValue("Transform", *t);
         return Json();
       }},
      {"getWorldTransform",
       [](CallContext& c) -> LibAnswer {
         auto* n = nodeArg(c, "getWorldTransform");
         return n ? n->getWorldTransform() : Json();
       }},
      // Scripts look along local -Z; the node answers +Z.
      {"getForward",
       [](CallContext& c) -> LibAnswer {
         auto* n = nodeArg(c, "getForward");
         return n ? scene::vec3Json(-n->getForward()) : Json();
       }},
      {"getRight",
       [](CallContext& c) -> LibAnswer {
         auto* n = nodeArg(c, "getRight");
         return n ? scene::vec3Json(n->getRight()) : Json();
       }},
      {"getUp",
       [](CallContext& c) -> LibAnswer {
         auto* n = nodeArg(c, "getUp");
         return n ? scene::vec3Json(n->getUp()) : Json();
       }},
      {"getBounds",
       [](CallContext& c) -> LibAnswer {
         auto* n = nodeArg(c, "getBounds");
         if (!n) return Json();
         math::Box3 box = n->getBoundingBox();
         if (box.empty())
           return Json{{"center", scene::vec3Json(n->getWorldPosition())}, {"size", scene::vec3Json({})}};
         return Json{{"center", scene::vec3Json(box.center())}, {"size", scene::vec3Json(box.size())}};
       }},
      {"delete", [this](CallContext& c) { return deleteNode(c); }},
      {"clone", [this](CallContext& c) { return cloneNode(c, false); }},
      {"createFromThis", [this](CallContext& c) { return cloneNode(c, true); }},
      {"moveToParent", [this](CallContext& c) { return moveToParent(c); }},
      {"getParent",
       [](CallContext& c) -> LibAnswer {
         auto* n = nodeArg(c, "getParent");
         if (!n || !n->getParent()) return Json();
         return c.runtime.handleOf(n->getParent());
       }},
      {"getChildren",
       [](CallContext& c) -> LibAnswer {
         auto* n = nodeArg(c, "getChildren");
         Json out = Json::array();
         if (!n) return out;
         for (const auto& child : n->getChildren()) out.push_back(c.runtime.handleOf(child.get()));
         return out;
       }},
      {"isEnabled",
       [](CallContext& c) -> LibAnswer {
         auto* n = nodeArg(c, "isEnabled", "obj", true);
         return Json(n != nullptr && n->isActive());
       }},
      {"enable",
       [](CallContext& c) -> LibAnswer {
         if (auto* n = nodeArg(c, "enable")) n->setFieldValue("Active", true);
         return Json();
       }},
      {"disable",
       [](CallContext& c) -> LibAnswer {
         if (auto* n = nodeArg(c, "disable")) n->setFieldValue("Active", false);
         return Json();
       }},
      {"takeSnapshot",
       [this](CallContext& c) -> LibAnswer {
         auto* n = nodeArg(c, "takeSnapshot");
         if (!n) return Json();
         const Json& rec = arg(c.payload, "recursive");
         std::int64_t id = nextSnapshot_++;
         snapshots_[id] = Snapshot{n->getId(), n->takeSnapshot(rec.is_boolean() && rec.get<bool>())};
         return Json(id);
       }},
      {"rollbackSnapshot",
       [this](CallContext& c) -> LibAnswer {
         auto* n = nodeArg(c, "rollbackSnapshot");
         if (!n) return Json();
         const Json& id = arg(c.payload, "id");
         auto it = id.is_number_integer() ? snapshots_.find(id.get<std::int64_t>()) : snapshots_.end();
         if (it == snapshots_.end()) {
           log::error("Snapshot not found: " + (id.is_number() ? luaNumberText(id) : luaTypeName(id)));
           return Json();
         }
         n->rollbackSnapshot(it->second.snapshot);
         return Json();
       }},
      {"setAutoRecreate",
       [this](CallContext& c) -> LibAnswer {
         auto* n = nodeArg(c, "setAutoRecreate");
         const Json& v = arg(c.payload, "value");
         if (!n) return Json();
         if (v.is_boolean() && v.get<bool>()) recreateOnPlay_.insert(n->getId());
         else recreateOnPlay_.erase(n->getId());
         return Json();
       }},
      {"recreate",
       [](CallContext& c) -> LibAnswer {
         if (auto* n = nodeArg(c, "recreate")) spawn(c.engine().executor(), n->recreate(true));
         return Json();
       }},
  };
  // Body calls go to the physics world; without one (a build without
  // physics) each logs once that bodies are not available.
  static const char* const kBodyCalls[] = {
      "setPhysicsPosition", "setPhysicsRotation", "setLinearVelocity", "setAngularVelocity",
      "applyImpulse", "applyPushImpulse", "applyForce", "applyCentralImpulse", "applyCentralPushImpulse",
      "clearForces", "getLinearVelocity", "getAngularVelocity"};
  for (const char* fn : kBodyCalls) {
    f.emplace_back(fn, [fn](CallContext& c) -> LibAnswer {
      auto* n = nodeArg(c, fn);
      if (!n) return Json();
      if (auto* bodies = dynamic_cast<engine::ScriptPhysics*>(c.engine().physics()))
        if (auto answer = bodies->bodyCall(*n, fn, c.payload)) return *answer;
      scene::notAvailable(c.target, "physics bodies");
      return std::string_view(fn).rfind("get", 0) == 0 ? Json(scene::vec3Json({})) : Json();
    });
  }
  return f;
}

// ---- finding

LibAnswer SceneObjectLibrary::findAll(CallContext& c, const char* key) {
  Json out = Json::array();
  auto value = stringArg(c, c.target, key);
  if (!value) return out;
  const bool byTag = std::string_view(key) == "tag";
  std::vector<SgItem*> found;
  if (!arg(c.payload, "root").is_null()) {
    auto* root = nodeArg(c, c.target, "root");
    if (!root) return out;
    found = findBelow(*root, [&](SgItem& n) { return byTag ? n.hasTag(*value) : n.getName() == *value; });
  } else {
    auto& col = c.engine().activeSceneGraphCollection();
    found = byTag ? col.findItemsByTag(*value) : col.findItemsByName(*value);
  }
  for (auto* n : found) out.push_back(c.runtime.handleOf(n));
  return out;
}

LibAnswer SceneObjectLibrary::findFirst(CallContext& c) {
  auto value = stringArg(c, c.target, "name");
  if (!value) return Json();
  if (!arg(c.payload, "root").is_null()) {
    auto* root = nodeArg(c, c.target, "root");
    if (!root) return Json();
    auto found = findBelow(*root, [&](SgItem& n) { return n.getName() == *value; });
    return found.empty() ? Json() : c.runtime.handleOf(found.front());
  }
  auto* n = c.engine().activeSceneGraphCollection().findItemByName(*value);
  return n ? c.runtime.handleOf(n) : Json();
}

// ---- fields

namespace {
Json wrapItem(Json handle, bool wrap) {
  if (!wrap) return handle;
  return Json{{"value", std::move(handle)}, {"type", "Item"}};
}

Task<Json> loadLinked(scene::SceneLibrary* lib, scene::Life life, engine::Engine* eng, std::string ref,
                      std::string itemId, bool wrap) {
  std::shared_ptr<engine::ItemInstance> inst;
  try {
    engine::InstanceOptions options;  // a local: no default argument in a co_await'ed call (GCC 12)
    inst = co_await eng->loadingManager().loadById(ref, itemId, options);
  } catch (const std::exception& e) {
    log::error("Could not load the linked item " + itemId + ": " + e.what());
  }
  if (!inst || !*life) co_return Json();
  lib->kept().keep(inst);
  co_return wrapItem(lib->runtime().handleOf(inst.get()), wrap);
}
}  // namespace

LibAnswer SceneObjectLibrary::fieldAnswer(CallContext& c, scene::SceneLibrary& lib, model::FieldInstance& f,
                                          bool wrap) {
  if (!f.isLink()) return Json{{"value", f.value}, {"type", f.datatype()}};
  std::string id = f.value.is_string() ? f.value.get<std::string>() : std::string();
  if (id.empty() && f.linked) id = f.linked->id;
  if (id.empty()) return wrapItem(nullptr, wrap);
  // Kept on behalf of the scripts until the runtime resets.
  if (auto* weak = c.loadingManager().getWeakItemInstance(id); weak && lib.kept().holds(weak))
    return wrapItem(c.runtime.handleOf(weak), wrap);
  if (auto inst = c.loadingManager().get(id, lib.kept().referenceId())) {
    lib.kept().keep(inst);
    return wrapItem(c.runtime.handleOf(inst.get()), wrap);
  }
  return loadLinked(&lib, lib.life(), &c.engine(), lib.kept().referenceId(), std::move(id), wrap);
}

std::optional<Json> SceneObjectLibrary::fieldValueFromScript(CallContext& c, model::FieldInstance& f,
                                                             const Json& value) {
  if (f.isLink()) {
    if (value.is_null()) return Json(nullptr);
    auto* inst = scene::itemOf(c, value);
    if (!inst || !inst->getItem()) {
      log::error("The field '" + f.name() + "' is a link. Your submitted value has to be an item or nil.");
      return std::nullopt;
    }
    return Json(inst->getId());
  }
  std::string error;
  auto v = scriptValueForField(f.name(), f.datatype(), value, f.currentOptions(), error);
  if (!v) log::error(error);
  return v;
}

// ---- animations

LibAnswer SceneObjectLibrary::animate(CallContext& c) {
  auto* n = nodeArg(c, "animateFieldValue");
  auto name = stringArg(c, "animateFieldValue", "name");
  if (!n || !name) return Json();
  auto* f = n->getField(*name);
  if (!f) {
    log::error("Field " + *name + " not found!");
    return Json();
  }
  if (f->isLink()) {
    log::error("The field " + *name + " has type 'Link'. Cannot animate it.");
    return Json();
  }
  const Json& target = arg(c.payload, "value");
  if (target.is_object() || target.is_array()) {
    log::error("Cannot animate objects!");
    return Json();
  }
  if (!target.is_number() || !f->value.is_number()) {
    // Values without steps in between take the target at once.
    if (auto v = fieldValueFromScript(c, *f, target)) n->setFieldValue(*name, std::move(*v));
    return Json();
  }
  const Json& d = arg(c.payload, "duration");
  const Json& e = arg(c.payload, "ease");
  Animation a;
  a.nodeId = n->getId();
  a.field = *name;
  a.from = f->value.get<double>();
  a.to = target.get<double>();
  a.integer = f->datatype() == "Integer";
  a.ease = e.is_string() ? e.get<std::string>() : "linear";
  a.start = engine().clock().nowMs();
  a.duration = d.is_number() && std::isfinite(d.get<double>()) ? std::max(1.0, d.get<double>()) : 1.0;
  scene::Life life = this->life();
  // The runtime cancels its animations on every reset; ours stop with them.
  auto idBox = std::make_shared<int>(0);
  int id = c.runtime.addAnimation(RunningAnimation{[this, life, idBox]() {
    if (*life) cancelAnimation(*idBox);
  }});
  *idBox = id;
  a.timer = engine().clock().setInterval(16, [this, life, id]() {
    if (*life) stepAnimation(id);
  });
  animations_[id] = std::move(a);
  return Json(id);
}

void SceneObjectLibrary::stepAnimation(int id) {
  auto it = animations_.find(id);
  if (it == animations_.end()) return;
  Animation& a = it->second;
  double t = std::clamp((engine().clock().nowMs() - a.start) / a.duration, 0.0, 1.0);
  double v = a.from + (a.to - a.from) * ease(a.ease, t);
  SgItem* node = engine().activeSceneGraphCollection().findItemById(a.nodeId).node;
  if (node) {
    if (a.integer) node->setFieldValue(a.field, static_cast<std::int64_t>(std::llround(v)));
    else node->setFieldValue(a.field, v);
  }
  if (t >= 1 || !node) {
    cancelAnimation(id);
    runtime().removeAnimation(id);
  }
}

void SceneObjectLibrary::cancelAnimation(int id) {
  auto it = animations_.find(id);
  if (it == animations_.end()) return;
  engine().clock().clearInterval(it->second.timer);
  animations_.erase(it);
}

// ---- transforms

LibAnswer SceneObjectLibrary::transformOp(CallContext& c, std::string_view op) {
  auto* n = nodeArg(c, op);
  if (!n) return Json();
  auto v = scene::vec3Arg(c.target, c.payload, op == "setPosition" || op == "translate" ? "position" : "value");
  if (!v) return Json();
  Trs t = currentTransform(*n);
  if (op == "setPosition") t.p = *v;
  else if (op == "translate") t.p = t.p + *v;
  else if (op == "scale") t.s = *v;
  else t.q = math::Quat::fromEulerXYZ(float(v->x * kDeg), float(v->y * kDeg), float(v->z * kDeg));
  n->setFieldValue("Transform", transformOf(t.p, t.q, t.s));
  return Json();
}

// ---- creating, copying, deleting, moving

Task<Json> SceneObjectLibrary::createTask(SceneObjectLibrary* self, scene::Life life, std::string type, Json options,
                                          std::string parentId) {
  engine::SceneGraph* graph = self->engine().mainSceneGraphCollection().primarySceneGraph();
  if (!graph || !graph->item() || !graph->item()->repo) {
    log::warn("SceneObject.create(): the game has no scene that nodes can be created in");
    co_return Json();
  }
  model::Block* parentBlock = nullptr;
  if (!parentId.empty()) {
    auto found = graph->findItemByBlockId(parentId);
    if (!found.node || found.sceneGraph != graph) {
      log::error("SceneObject.create(): the parent is not in the scene that new nodes go to");
      co_return Json();
    }
    parentBlock = found.node->block();
  }
  SgItem* node = co_await graph->createBlock(type, std::move(options), parentBlock);
  if (!node || !*life) co_return Json();
  co_return self->runtime().handleOf(node);
}

LibAnswer SceneObjectLibrary::create(CallContext& c) {
  auto type = stringArg(c, "create", "type");
  if (!type) return Json();
  if (type->size() <= 2) {
    log::error("Unknown type " + *type + ". Cannot create!");
    return Json();
  }
  std::string parentId;
  if (!arg(c.payload, "parent").is_null()) {
    auto* parent = nodeArg(c, "create", "parent");
    if (!parent) return Json();
    parentId = parent->getId();
  }
  return createTask(this, life(), type->substr(2), scene::engineOptions(c, arg(c.payload, "options")),
                    std::move(parentId));
}

LibAnswer SceneObjectLibrary::deleteNode(CallContext& c) {
  auto* n = nodeArg(c, "delete");
  if (!n) return Json();
  if (!n->getParent()) {
    log::error("delete: the root node of a scene cannot be deleted");
    return Json();
  }
  model::Block* block = n->block();
  c.runtime.forget(n);
  // Through the repository, so that stopping the game brings the node back.
  if (block && block->item && block->item->repo && block->parent) block->item->repo->removeBlock(*block);
  else c.engine().deleteSceneGraphItem(n);
  return Json();
}

namespace {
// Script property values for a copy's scripts: {scriptName = {prop = value}}
// for one script, or {prop = value} for every script with such a property.
// Through the ItemRepo, before the copied scripts start.
void applyScriptProps(engine::SgItem& copy, const Json& props) {
  if (!props.is_object() || !copy.block() || !copy.block()->item || !copy.block()->item->repo) return;
  auto& repo = *copy.block()->item->repo;
  for (auto& script : copy.block()->scripts) {
    const std::string scriptName = script->item ? script->item->name : std::string();
    const Json* own = nullptr;
    if (!scriptName.empty()) {
      auto it = props.find(scriptName);
      if (it != props.end() && it->is_object()) own = &*it;
    }
    for (auto& field : script->fields) {
      const Json* v = nullptr;
      if (own && own->contains(field->name)) v = &(*own)[field->name];
      else if (auto it = props.find(field->name); it != props.end() && !it->is_object()) v = &*it;
      if (v) repo.setScriptFieldValue(*script, *field, *v);
    }
  }
}
}  // namespace

Task<Json> SceneObjectLibrary::copyTask(SceneObjectLibrary* self, scene::Life life, std::string nodeId, bool fromThis,
                                        std::optional<math::Vec3> position, Json overrides, std::string parentId,
                                        Json scriptProps) {
  auto& col = self->engine().activeSceneGraphCollection();
  SgItem* node = col.findItemById(nodeId).node;
  SgItem* parent = parentId.empty() ? nullptr : col.findItemById(parentId).node;
  if (!node) co_return Json();
  SgItem* copy = nullptr;
  if (fromThis) {
    copy = co_await node->createFromThis(std::move(overrides), parent);
  } else {
    std::optional<double> x, y, z;
    if (position) {
      x = position->x;
      y = position->y;
      z = position->z;
    }
    copy = co_await node->clone(x, y, z, parent);
  }
  if (!copy || !*life) co_return Json();
  if (fromThis) applyScriptProps(*copy, scriptProps);
  co_return self->runtime().handleOf(copy);
}

LibAnswer SceneObjectLibrary::cloneNode(CallContext& c, bool fromThis) {
  auto* n = nodeArg(c, c.target);
  if (!n) return Json();
  std::optional<math::Vec3> pos;
  if (!fromThis && !arg(c.payload, "position").is_null()) {
    pos = scene::vec3Arg(c.target, arg(c.payload, "position"), "position");
    if (!pos) return Json();
  }
  std::string parentId;
  if (!arg(c.payload, "parent").is_null()) {
    auto* p = nodeArg(c, c.target, "parent");
    if (!p) return Json();
    parentId = p->getId();
  }
  Json overrides = fromThis ? scene::engineOptions(c, arg(c.payload, "options")) : Json();
  Json scriptProps = fromThis ? arg(c.payload, "scriptProps") : Json();
  return copyTask(this, life(), n->getId(), fromThis, pos, std::move(overrides), std::move(parentId),
                  std::move(scriptProps));
}

LibAnswer SceneObjectLibrary::moveToParent(CallContext& c) {
  auto* n = nodeArg(c, "moveToParent");
  if (!n) return Json();
  SgItem* parent = nullptr;
  if (arg(c.payload, "parent").is_null()) {
    parent = n->sceneGraph().root();
  } else {
    parent = nodeArg(c, "moveToParent", "parent");
    if (!parent) return Json();
  }
  if (!parent || parent == n || parent->isDescendantOf(n)) {
    log::error("moveToParent: a node cannot be moved below itself");
    return Json();
  }
  if (parent == n->getParent()) return Json();
  model::Block* block = n->block();
  model::Block* target = parent->block();
  if (block && target && block->item && block->item == target->item && block->item->repo && block->parent) {
    block->item->repo->moveBlock(*block, *target, target->blocks.size());
  } else if (&parent->sceneGraph() == &n->sceneGraph()) {
    parent->add(n);
  } else {
    log::error("moveToParent: the new parent belongs to another scene");
  }
  return Json();
}

}  // namespace q::scripting
