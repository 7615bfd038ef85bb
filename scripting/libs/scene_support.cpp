#include "scripting/libs/scene_support.hpp"

#include <cmath>
#include <mutex>
#include <set>

#include "core/log.hpp"
#include "engine/engine.hpp"
#include "engine/loading/item_instance.hpp"
#include "engine/loading/loading_manager.hpp"
#include "engine/scene/sg_item.hpp"
#include "scripting/host/script_runtime.hpp"
#include "scripting/libs/scene_fields.hpp"

namespace q::scripting::scene {

namespace {
std::string handleText(const Json& v) {
  if (v.is_null()) return "nil";
  if (v.is_number()) return luaNumberText(v);
  if (v.is_object() && v.contains("_handle")) return handleText(v["_handle"]);
  return luaTypeName(v);
}
}  // namespace

engine::SgItem* nodeOf(CallContext& ctx, const Json& value) {
  auto* node = ctx.runtime.objectOf<engine::SgItem>(value);
  // A node destroyed behind the registry's back is no node.
  if (node && !engine::isLiveNode(node)) {
    ctx.runtime.forget(node);
    return nullptr;
  }
  return node;
}

engine::ItemInstance* itemOf(CallContext& ctx, const Json& value) {
  auto* item = ctx.runtime.objectOf<engine::ItemInstance>(value);
  if (item && item->destroyed()) return nullptr;
  return item;
}

engine::SgItem* nodeArg(CallContext& ctx, std::string_view fn, const char* key, bool quiet) {
  const Json& v = arg(ctx.payload, key);
  auto* node = nodeOf(ctx, v);
  if (!node && !quiet)
    log::error(std::string(ctx.target.empty() ? fn : std::string_view(ctx.target)) + ": " + key +
               " is not a known scene object (handle " + handleText(v) + ")");
  return node;
}

engine::ItemInstance* itemArg(CallContext& ctx, std::string_view fn, const char* key, bool quiet) {
  const Json& v = arg(ctx.payload, key);
  auto* item = itemOf(ctx, v);
  if (!item && !quiet)
    log::error(std::string(ctx.target.empty() ? fn : std::string_view(ctx.target)) + ": " + key +
               " is not a known item (handle " + handleText(v) + ")");
  return item;
}

std::optional<std::string> stringArg(CallContext& ctx, std::string_view fn, const char* key) {
  const Json& v = arg(ctx.payload, key);
  if (v.is_string()) return v.get<std::string>();
  log::error(std::string(ctx.target.empty() ? fn : std::string_view(ctx.target)) + ": " + key +
             " must be a string, not " + luaTypeName(v));
  return std::nullopt;
}

std::optional<math::Vec3> vec3Arg(std::string_view fn, const Json& v, const char* what) {
  auto num = [&](const char* k) { return v.is_object() && v.contains(k) && v[k].is_number() &&
                                         std::isfinite(v[k].get<double>()); };
  if (num("x") && num("y") && num("z")) return math::Vec3{v["x"].get<float>(), v["y"].get<float>(), v["z"].get<float>()};
  log::error(std::string(fn) + ": " + what + " must be an object of type Vector3");
  return std::nullopt;
}

Json vec3Json(math::Vec3 v) { return Json{{"x", v.x}, {"y", v.y}, {"z", v.z}}; }
Json vec2Json(double x, double y) { return Json{{"x", x}, {"y", y}}; }

Json notAvailable(std::string_view fn, std::string_view what) {
  static std::set<std::string, std::less<>> told;
  if (!told.count(fn)) {
    told.emplace(fn);
    log::warn(std::string(fn) + ": " + std::string(what) + " are not available in this build");
  }
  return Json();
}

Json engineOptions(CallContext& ctx, const Json& options) {
  Json out = Json::object();
  if (!options.is_object()) return out;
  for (auto it = options.begin(); it != options.end(); ++it) {
    Json v = it.value();
    if (v.is_object() && v.contains("_handle")) {
      if (auto* node = nodeOf(ctx, v)) v = node->getId();
      else if (auto* item = itemOf(ctx, v)) v = item->getId();
      else v = nullptr;
    }
    out[capitalizeFirst(it.key())] = std::move(v);
  }
  return out;
}

}  // namespace q::scripting::scene

namespace q::scripting::scene {
void KeptItems::keep(std::shared_ptr<engine::ItemInstance> instance) {
  if (instance) items_.emplace(instance.get(), std::move(instance));
}

bool KeptItems::release(engine::LoadingManager& lm, engine::ItemInstance* instance) {
  auto it = items_.find(instance);
  if (it == items_.end()) return false;
  auto held = std::move(it->second);
  items_.erase(it);
  lm.unload(ref_, held.get());
  return true;
}

void KeptItems::releaseAll(engine::LoadingManager& lm) {
  auto items = std::move(items_);
  items_.clear();
  for (auto& [ptr, inst] : items) lm.unload(ref_, inst.get());
}

const Json& arg(const Json& payload, const char* key) {
  static const Json none;
  if (!payload.is_object()) return none;
  auto it = payload.find(key);
  return it == payload.end() ? none : *it;
}
}  // namespace q::scripting::scene

namespace q::scripting::scene {
SceneLibrary::SceneLibrary(std::string name) : RuntimeLibrary(name), kept_("Scripts:" + name) {}

SceneLibrary::~SceneLibrary() { *life_ = false; }

void SceneLibrary::dispose() {
  // An engine already going has dropped its loading manager.
  engine::Engine* eng = runtime().engine();
  if (eng && !eng->lifetime().expired()) kept_.releaseAll(eng->loadingManager());
  else kept_ = KeptItems(kept_.referenceId());
  RuntimeLibrary::dispose();
}
}  // namespace q::scripting::scene
