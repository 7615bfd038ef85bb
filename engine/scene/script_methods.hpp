// Script methods of node kinds and of the physics world whose modules sit above the engine (audio,
// navigation): such a node also derives ScriptMethods, and the scripting
// libraries reach it by a cast, without including those modules.
#pragma once
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/pending.hpp"

namespace q::engine {

class SgItem;

class ScriptMethods {
 public:
  virtual ~ScriptMethods() = default;
  // nullopt when the node does not offer `method`.
  virtual std::optional<Json> scriptCall(const std::string& method, const Json& args) = 0;
};

// The physics world's calls for scripts: per body (velocities, forces),
// queries answered later, and pausing on the user's behalf.
class ScriptPhysics {
 public:
  virtual ~ScriptPhysics() = default;
  // nullopt when `method` is not a body call; a node without a body gets
  // a warning and nil.
  virtual std::optional<Json> bodyCall(SgItem& node, const std::string& method, const Json& args) = 0;
  // raycast / convexSweepTest over lists of rays: {starts, ends, type or
  // shape, layers}; one answer per ray, or the answer itself for a single
  // ray. A bad request throws.
  virtual Pending<Json> scriptQuery(const std::string& method, const Json& args) = 0;
  virtual void userPause() = 0;
  virtual void userResume() = 0;
};

}  // namespace q::engine
