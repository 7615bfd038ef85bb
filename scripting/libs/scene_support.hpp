// What the scene libraries share: reading handles and arguments out of a
// call's payload with a logged error naming the function when they are
// missing or of the wrong kind, handle records for answers, and the one
// place that says a subsystem is not there yet.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/math.hpp"
#include "scripting/host/runtime_library.hpp"

namespace q::engine {
class SgItem;
class ItemInstance;
class LoadingManager;
}  // namespace q::engine

namespace q::scripting::scene {

// The node behind payload[key]; null (with an error naming `fn`) when the
// handle is missing, unknown or its node is gone. With `quiet` an unknown
// handle is no error (queries that answer a neutral value).
engine::SgItem* nodeArg(CallContext& ctx, std::string_view fn, const char* key = "obj", bool quiet = false);
// The item behind payload[key] (`handle` for the item libraries).
engine::ItemInstance* itemArg(CallContext& ctx, std::string_view fn, const char* key = "handle", bool quiet = false);
// The node or item behind a payload value (a handle number or a table with
// `_handle`), null when it names neither.
engine::SgItem* nodeOf(CallContext& ctx, const Json& value);
engine::ItemInstance* itemOf(CallContext& ctx, const Json& value);

std::optional<std::string> stringArg(CallContext& ctx, std::string_view fn, const char* key);
// x, y, z of a table; logged as "{fn}: {what} must be an object of type Vector3".
std::optional<math::Vec3> vec3Arg(std::string_view fn, const Json& v, const char* what);

Json vec3Json(math::Vec3 v);
Json vec2Json(double x, double y);

// Logs "{fn}: {what} are not available in this build" once per function
// and answers nil; the subsystem that arrives later fills the function.
Json notAvailable(std::string_view fn, std::string_view what);

// Engine options from a script's option table: keys with an upper-case
// first letter, engine objects as the ids the stored fields hold.
Json engineOptions(CallContext& ctx, const Json& options);

// A token that dies with a library: promises still running after it look
// at it before they touch the library.
using Life = std::shared_ptr<bool>;

}  // namespace q::scripting::scene

namespace q::scripting::scene {
// payload[key], or null when the payload has no such key (never throws).
const Json& arg(const Json& payload, const char* key);

// The item instances a library holds for scripts, each once, under the
// library's own reference id at the loading manager; released one by one
// (`item:delete()`) or all on reset.
class KeptItems {
 public:
  explicit KeptItems(std::string referenceId) : ref_(std::move(referenceId)) {}
  const std::string& referenceId() const { return ref_; }
  void keep(std::shared_ptr<engine::ItemInstance> instance);
  bool holds(const engine::ItemInstance* instance) const { return items_.count(instance) > 0; }
  // False when this library does not hold it.
  bool release(engine::LoadingManager& lm, engine::ItemInstance* instance);
  void releaseAll(engine::LoadingManager& lm);

 private:
  std::string ref_;
  std::map<const engine::ItemInstance*, std::shared_ptr<engine::ItemInstance>> items_;
};
}  // namespace q::scripting::scene

namespace q::scripting::scene {
// The base of this part's libraries that hold items for scripts or answer
// with promises: the items (released on reset) and the life token.
class SceneLibrary : public RuntimeLibrary {
 public:
  explicit SceneLibrary(std::string name);
  ~SceneLibrary() override;
  void dispose() override;
  KeptItems& kept() { return kept_; }
  const Life& life() const { return life_; }

 private:
  Life life_ = std::make_shared<bool>(true);
  KeptItems kept_;
};
}  // namespace q::scripting::scene
