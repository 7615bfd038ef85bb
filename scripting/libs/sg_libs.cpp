// The libraries of the node classes with methods of their own (camera,
// mesh animations, ribbon, scripted mesh, audio, vehicle, particles,
// navigation). Calls into subsystems that are not built yet log once that
// they are not available and answer nil; each is one small function to fill.
#include "scripting/libs/sg_libs.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>

#include "core/log.hpp"
#include "engine/engine.hpp"
#include "engine/loading/instances/mesh_instance.hpp"
#include "engine/player/renderer.hpp"
#include "engine/render/geometry.hpp"
#include "engine/render/scene.hpp"
#include "engine/scene/nodes/nodes.hpp"
#include "engine/scene/script_methods.hpp"
#include "engine/scene/sg_item.hpp"
#include "scripting/host/script_runtime.hpp"
#include "scripting/libs/scene_fields.hpp"
#include "scripting/libs/scene_support.hpp"

namespace q::scripting {

using scene::arg;
using scene::nodeArg;

namespace {

// The node of the call as the class the library serves; an error names
// the function when it is another kind of node.
template <class T>
T* typedNode(CallContext& c, const char* typeName) {
  auto* n = nodeArg(c, c.target);
  if (!n) return nullptr;
  auto* t = dynamic_cast<T*>(n);
  if (!t) log::error(c.target + ": the scene object is not a " + typeName + " but a " + n->getType());
  return t;
}

// Any node whose type is `type` (nodes that show nothing yet have no class of their own).
engine::SgItem* nodeOfType(CallContext& c, std::string_view type) {
  auto* n = nodeArg(c, c.target);
  if (!n) return nullptr;
  if (n->getType() != type) {
    log::error(c.target + ": the scene object is not a " + std::string(type) + " but a " + n->getType());
    return nullptr;
  }
  return n;
}

std::optional<double> number(const Json& payload, const char* key) {
  const Json& v = arg(payload, key);
  if (v.is_number() && std::isfinite(v.get<double>())) return v.get<double>();
  return std::nullopt;
}

// ---- camera

Json matrixElements(const math::Mat4& m) {
  Json out = Json::array();
  for (float e : m.m) out.push_back(e);
  return out;
}

render::Camera* cameraOf(engine::CameraNode& node) {
  auto cam = node.camera();
  if (!cam) return nullptr;
  cam->updateWorldMatrix(true, false);
  cam->updateViewMatrix();
  return cam.get();
}

std::optional<math::Vec3> ndcOf(CallContext& c, engine::CameraNode& node) {
  auto* cam = cameraOf(node);
  auto p = scene::vec3Arg(c.target, c.payload, "point");
  if (!cam || !p) return std::nullopt;
  return (cam->projectionMatrix * cam->viewMatrix).transformPoint(*p);
}

RuntimeLibrary::Functions cameraFunctions() {
  return {
      {"setDefault",
       [](CallContext& c) -> LibAnswer {
         if (typedNode<engine::CameraNode>(c, "Camera")) c.engine().renderer().setActiveCamera(nullptr);
         return Json();
       }},
      {"activate",
       [](CallContext& c) -> LibAnswer {
         if (auto* n = typedNode<engine::CameraNode>(c, "Camera"); n && n->camera())
           c.engine().renderer().setActiveCamera(n->camera());
         return Json();
       }},
      {"lookAt",
       [](CallContext& c) -> LibAnswer {
         auto* n = typedNode<engine::CameraNode>(c, "Camera");
         auto p = scene::vec3Arg(c.target, c.payload, "point");
         if (n && p) n->setFieldValue("LookAt", scene::vec3Json(*p));
         return Json();
       }},
      {"setUpVector",
       [](CallContext& c) -> LibAnswer {
         auto* n = typedNode<engine::CameraNode>(c, "Camera");
         auto p = scene::vec3Arg(c.target, c.payload, "up vector");
         if (n && p) n->setFieldValue("UpVector", scene::vec3Json(*p));
         return Json();
       }},
      {"getViewMatrix",
       [](CallContext& c) -> LibAnswer {
         auto* n = typedNode<engine::CameraNode>(c, "Camera");
         auto* cam = n ? cameraOf(*n) : nullptr;
         return cam ? matrixElements(cam->viewMatrix) : Json();
       }},
      {"getProjectionMatrix",
       [](CallContext& c) -> LibAnswer {
         auto* n = typedNode<engine::CameraNode>(c, "Camera");
         auto* cam = n ? cameraOf(*n) : nullptr;
         return cam ? matrixElements(cam->projectionMatrix) : Json();
       }},
      {"projectPointToNDC",
       [](CallContext& c) -> LibAnswer {
         auto* n = typedNode<engine::CameraNode>(c, "Camera");
         auto ndc = n ? ndcOf(c, *n) : std::nullopt;
         return ndc ? scene::vec2Json(ndc->x, ndc->y) : Json();
       }},
      {"projectPointToScreen",
       [](CallContext& c) -> LibAnswer {
         auto* n = typedNode<engine::CameraNode>(c, "Camera");
         auto ndc = n ? ndcOf(c, *n) : std::nullopt;
         if (!ndc) return Json();
         double w = c.engine().renderer().width(), h = c.engine().renderer().height();
         return scene::vec2Json((ndc->x + 1) / 2 * w, (1 - (ndc->y + 1) / 2) * h);
       }},
      {"screenPointToRay",
       [](CallContext& c) -> LibAnswer {
         auto* n = typedNode<engine::CameraNode>(c, "Camera");
         auto* cam = n ? cameraOf(*n) : nullptr;
         auto x = number(c.payload, "x"), y = number(c.payload, "y");
         if (!cam || !x || !y) return Json();
         double w = number(c.payload, "width").value_or(c.engine().renderer().width());
         double h = number(c.payload, "height").value_or(c.engine().renderer().height());
         if (w <= 0 || h <= 0) return Json();
         math::Ray ray = cam->rayFromNdc({float(*x / w * 2 - 1), float(1 - *y / h * 2)});
         return Json{{"origin", scene::vec3Json(ray.origin)}, {"direction", scene::vec3Json(ray.direction)}};
       }},
  };
}

// ---- mesh animations

const std::string* clipName(CallContext& c, engine::MeshNode& node) {
  const Json& name = arg(c.payload, "name");
  if (!name.is_string()) {
    log::error(c.target + ": name must be a string");
    return nullptr;
  }
  auto names = node.animationNames();
  if (std::find(names.begin(), names.end(), name.get<std::string>()) == names.end()) return nullptr;
  return &name.get_ref<const std::string&>();
}

RuntimeLibrary::Functions meshFunctions() {
  auto withClip = [](auto fn) {
    return [fn](CallContext& c) -> LibAnswer {
      auto* n = typedNode<engine::MeshNode>(c, "Mesh");
      if (!n) return Json();
      const std::string* clip = clipName(c, *n);
      if (!clip) return Json();
      return fn(c, *n, *clip);
    };
  };
  // A ramp from `start` (when given) towards `target` over `duration` seconds.
  auto ramp = [](bool weight) {
    return [weight](CallContext& c, engine::MeshNode& n, const std::string& clip) -> LibAnswer {
      auto target = number(c.payload, "target");
      if (!target) return Json();
      double duration = std::max(0.0, number(c.payload, "duration").value_or(0));
      if (auto start = number(c.payload, "start")) {
        if (weight) n.setAnimationWeight(clip, *start, 0);
        else n.setAnimationTimeScale(clip, *start, 0);
      }
      if (weight) n.setAnimationWeight(clip, *target, duration);
      else n.setAnimationTimeScale(clip, *target, duration);
      return Json();
    };
  };
  // Clip values live in the node's `Animations` field (one record per clip).
  auto clipValue = [](const char* key) {
    return [key](CallContext& c, engine::MeshNode& n, const std::string& clip) -> LibAnswer {
      Json list = n.getFieldValue("Animations", Json::array());
      if (!list.is_array()) return Json();
      for (const auto& e : list)
        if (e.is_object() && e.value("name", std::string()) == clip && e.contains(key)) return e[key];
      return Json();
    };
  };
  return {
      {"playAnimation", withClip([](CallContext&, engine::MeshNode& n, const std::string& clip) -> LibAnswer {
         n.playAnimation(clip);
         return Json();
       })},
      {"stopAnimation", withClip([](CallContext&, engine::MeshNode& n, const std::string& clip) -> LibAnswer {
         n.stopAnimation(clip);
         return Json();
       })},
      {"setAnimationWeight", withClip(ramp(true))},
      {"setAnimationTimeScale", withClip(ramp(false))},
      {"setAnimationTime", withClip([](CallContext& c, engine::MeshNode& n, const std::string& clip) -> LibAnswer {
         if (auto t = number(c.payload, "time")) n.setAnimationTime(clip, std::clamp(*t, 0.0, 1.0));
         return Json();
       })},
      {"clampAnimation", withClip([](CallContext&, engine::MeshNode& n, const std::string& clip) -> LibAnswer {
         n.setAnimationClamp(clip, true);
         return Json();
       })},
      {"unclampAnimation", withClip([](CallContext&, engine::MeshNode& n, const std::string& clip) -> LibAnswer {
         n.setAnimationClamp(clip, false);
         return Json();
       })},
      // Clip lengths come from the model the node's mesh item loaded.
      {"getAnimationDuration", withClip([](CallContext&, engine::MeshNode& n, const std::string& clip) -> LibAnswer {
         auto* mesh = dynamic_cast<engine::MeshInstance*>(n.getItem());
         auto data = mesh ? mesh->modelData() : nullptr;
         if (!data) return Json();
         for (const auto& a : data->animations)
           if (a.name == clip) return Json(a.duration);
         return Json();
       })},
      {"getAnimationWeight", withClip(clipValue("weight"))},
      {"getAnimationTimeScale", withClip(clipValue("timeScale"))},
  };
}

// ---- ribbon, scripted mesh

RuntimeLibrary::Functions ribbonFunctions() {
  return {{"updateGeometry", [](CallContext& c) -> LibAnswer {
             if (auto* n = typedNode<engine::RibbonNode>(c, "Ribbon")) spawn(c.engine().executor(), n->recreate(true));
             return Json();
           }}};
}

render::Geometry* geometryOf(engine::ScriptedMeshNode& n) {
  auto mesh = n.mesh();
  return mesh && mesh->geometry ? mesh->geometry.get() : nullptr;
}

RuntimeLibrary::Functions scriptedMeshFunctions() {
  auto geometryOp = [](void (*op)(render::Geometry&)) {
    return [op](CallContext& c) -> LibAnswer {
      auto* n = typedNode<engine::ScriptedMeshNode>(c, "ScriptedMesh");
      if (!n) return Json();
      if (auto* g = geometryOf(*n)) {
        op(*g);
        g->markChanged();
      }
      return Json();
    };
  };
  return {
      {"setAttributeData",
       [](CallContext& c) -> LibAnswer {
         auto* n = typedNode<engine::ScriptedMeshNode>(c, "ScriptedMesh");
         if (!n) return Json();
         const Json& type = arg(c.payload, "type");
         static const std::tuple<const char*, int, render::Attrib> kTypes[] = {
             {"position", 3, render::Attrib::Position},
             {"color", 3, render::Attrib::Color},
             {"normal", 3, render::Attrib::Normal},
             {"uv", 2, render::Attrib::Uv}};
         const std::tuple<const char*, int, render::Attrib>* kind = nullptr;
         for (const auto& t : kTypes)
           if (type.is_string() && type.get<std::string>() == std::get<0>(t)) kind = &t;
         if (!kind) {
           log::error(c.target + ": unknown attribute type " +
                      (type.is_string() ? type.get<std::string>() : luaTypeName(type)));
           return Json();
         }
         if (c.buffers.empty() || c.buffers[0].type != 1) {
           log::error(c.target + ": the data must come as a float buffer");
           return Json();
         }
         const int itemSize = std::get<1>(*kind);
         // Written into the attribute from number `offset` on; the rest stays.
         std::vector<float> data;
         if (auto* g = geometryOf(*n)) data = g->attr(std::get<2>(*kind)).data;
         // A gap after the data there is would be an allocation the script
         // never paid for: the offset may reach the end, not beyond.
         double offset = number(c.payload, "offset").value_or(0);
         if (offset < 0 || offset > double(data.size())) {
           log::error(c.target + ": offset " + std::to_string(static_cast<long long>(offset)) +
                      " is outside the attribute's " + std::to_string(data.size()) + " numbers");
           return Json();
         }
         std::size_t start = static_cast<std::size_t>(offset);
         auto floats = c.buffers[0].floats;
         if (data.size() < start + floats.size()) data.resize(start + floats.size(), 0.0f);
         std::copy(floats.begin(), floats.end(), data.begin() + static_cast<std::ptrdiff_t>(start));
         n->setAttribute(std::get<0>(*kind), std::move(data), itemSize);
         return Json();
       }},
      {"computeBoundingBox", geometryOp([](render::Geometry& g) { g.computeBoundingBox(); })},
      {"computeBoundingSphere", geometryOp([](render::Geometry& g) { g.computeBoundingSphere(); })},
      {"computeTangents", geometryOp([](render::Geometry& g) { g.computeTangents(); })},
      {"computeVertexNormals", geometryOp([](render::Geometry& g) { g.computeVertexNormals(); })},
  };
}

// ---- audio and navigation: the nodes of those modules answer through
// engine::ScriptMethods; vehicles and particles are still to come.

// Hands the call to the node; a node without the method (its module is not
// in this build) logs that once.
LibAnswer nodeCall(CallContext& c, engine::SgItem& n, const std::string& method, const char* what) {
  if (auto* m = dynamic_cast<engine::ScriptMethods*>(&n))
    if (auto answer = m->scriptCall(method, c.payload)) return *answer;
  return scene::notAvailable(c.target, what);
}

RuntimeLibrary::Functions audioFunctions(const char* nodeType) {
  return {
      {"play",
       [nodeType](CallContext& c) -> LibAnswer {
         auto* n = nodeOfType(c, nodeType);
         if (!n || !n->isActive()) return Json();  // only an active node plays
         return nodeCall(c, *n, "play", "audio playback");
       }},
      {"stop",
       [nodeType](CallContext& c) -> LibAnswer {
         auto* n = nodeOfType(c, nodeType);
         if (!n) return Json();
         return nodeCall(c, *n, "stop", "audio playback");
       }},
      {"isPlaying",
       [nodeType](CallContext& c) -> LibAnswer {
         auto* n = nodeArg(c, c.target, "obj", true);
         if (!n || n->getType() != nodeType) return Json(false);
         if (auto* m = dynamic_cast<engine::ScriptMethods*>(n))
           if (auto answer = m->scriptCall("isPlaying", c.payload)) return *answer;
         scene::notAvailable(c.target, "audio playback");
         return Json(false);
       }},
  };
}

RuntimeLibrary::Functions vehicleFunctions() {
  auto wheels = [](CallContext& c) -> LibAnswer {
    if (!nodeOfType(c, "Vehicle")) return Json();
    if (!arg(c.payload, "wheels").is_array()) {
      log::error(c.target + ": wheels must be a list of {index, value}");
      return Json();
    }
    return scene::notAvailable(c.target, "physics vehicles");
  };
  return {
      {"getSpeed",
       [](CallContext& c) -> LibAnswer {
         if (!nodeOfType(c, "Vehicle")) return Json(0);
         scene::notAvailable(c.target, "physics vehicles");
         return Json(0);
       }},
      {"setSteering", wheels},
      {"setBrakes", wheels},
      {"setAcceleration", wheels},
  };
}

// Every particle message; the particle system fills them when it arrives.
constexpr const char* kParticleMessages[] = {
    "destroy", "emitAllParticles", "emitNewParticles", "generateNoise", "getAngularVelocity", "getAtlasSize",
    "getBBoxFlag", "getBlendingValue", "getBoundingBox", "getContinuousEmissionFlag", "getDuration", "getEmissionFlag",
    "getEmitter", "getEnableFinalColorFlag", "getFinalColor", "getFinalVelocity", "getFinalVelocityApproachValue",
    "getGravity", "getInitialVelocity", "getLocalCoordsFlag", "getNoiseFrequency", "getNoiseOctaves",
    "getNoiseStrength", "getNormalVelocity", "getOrbitalCenterPoint", "getOrbitalDecay", "getOrbitalPlane",
    "getOrbitalVelocity", "getParticleColor", "getParticleLife", "getParticleRandomColorFactor", "getParticleSize",
    "getParticlesCount", "getPause", "getPrewarm", "getPrewarmAmount", "getRandomVelocity", "getRespawn",
    "getRotationDirection", "getSpawnAmount", "getSpawnRate", "getSpread", "getSpriteCols",
    "getSpriteRollingWithLifeFlag", "getSpriteRows", "getSpriteSpeed", "getTarget", "getTargetDeletionThreshold",
    "getTargetForce", "getTextureBlendingFlag", "getTextureHue", "hideParticles", "killAllParticles", "restart",
    "runPrewarm", "setAngularVelocity", "setAtlasSize", "setBBoxFlag", "setBlendingValue", "setBoundingBox",
    "setContinuousEmissionFlag", "setDuration", "setEmitter", "setEnableFinalColorFlag", "setFinalVelocity",
    "setFinalVelocityApproachValue", "setGravity", "setInitialVelocity", "setLocalCoordsFlag", "setNoiseFrequency",
    "setNoiseOctaves", "setNoiseStrength", "setNormalVelocity", "setOrbitalCenterPoint", "setOrbitalDecay",
    "setOrbitalPlane", "setOrbitalVelocity", "setParticleColor", "setParticleFinalColor", "setParticleLife",
    "setParticleLifeRandomness", "setParticleRandomColorFactor", "setParticleSize", "setParticleTexture", "setPause",
    "setPrewarm", "setPrewarmAmount", "setRandomVelocity", "setRespawn", "setSpawnAmount", "setSpawnRate", "setSpread",
    "setSpriteCols", "setSpriteRollingWithLifeFlag", "setSpriteRows", "setSpriteSpeed", "setTarget",
    "setTargetDeletionThreshold", "setTargetForce", "setTextureBlendingFlag", "setTextureHue", "showParticles"};

RuntimeLibrary::Functions particleFunctions() {
  RuntimeLibrary::Functions f;
  for (const char* name : kParticleMessages) {
    f.emplace_back(name, [](CallContext& c) -> LibAnswer {
      if (!nodeOfType(c, "Particles")) return Json();
      return scene::notAvailable(c.target, "particle systems");
    });
  }
  for (const char* name : {"getLifeDelta", "getLifeDeltaRandom"}) {
    f.emplace_back(name, [](CallContext&) -> LibAnswer {
      log::info("The method is deprecated!");
      return Json();
    });
  }
  return f;
}

RuntimeLibrary::Functions navMeshFunctions() {
  RuntimeLibrary::Functions f;
  for (const char* name : {"regenerate", "updateTileCache", "computePath", "findClosestPoint",
                           "findRandomPointAroundCircle", "addAgent", "moveAgent", "resetAgentMoveTarget",
                           "removeAgent", "getAgentInfo", "addBoxObstacle", "addCylinderObstacle",
                           "removeObstacle"}) {
    f.emplace_back(name, [name](CallContext& c) -> LibAnswer {
      auto* n = nodeOfType(c, "NavMesh");
      if (!n) return Json();
      return nodeCall(c, *n, name, "navigation meshes");
    });
  }
  return f;
}

// ---- the physics world and the mixer as a whole

engine::ScriptPhysics* scriptPhysics(CallContext& c) {
  auto* p = dynamic_cast<engine::ScriptPhysics*>(c.engine().physics());
  if (!p) scene::notAvailable("physics", "physics queries");
  return p;
}

RuntimeLibrary::Functions physicsFunctions() {
  RuntimeLibrary::Functions f;
  for (const char* name : {"raycast", "convexSweepTest"}) {
    f.emplace_back(name, [name](CallContext& c) -> LibAnswer {
      auto* p = scriptPhysics(c);
      if (!p) return Json();
      return p->scriptQuery(name, c.payload);
    });
  }
  f.emplace_back("pause", [](CallContext& c) -> LibAnswer {
    if (auto* p = scriptPhysics(c)) p->userPause();
    return Json();
  });
  f.emplace_back("resume", [](CallContext& c) -> LibAnswer {
    if (auto* p = scriptPhysics(c)) p->userResume();
    return Json();
  });
  return f;
}

RuntimeLibrary::Functions mixerFunctions() {
  return {{"getAnalysis", [](CallContext& c) -> LibAnswer {
             if (auto* m = dynamic_cast<engine::ScriptMethods*>(c.engine().audio()))
               if (auto answer = m->scriptCall("getAnalysis", c.payload)) return *answer;
             scene::notAvailable("audio", "audio analysis");
             return Json(std::vector<int>(256, 0));
           }}};
}

}  // namespace

SgLibrary::SgLibrary(std::string name, Functions functions)
    : RuntimeLibrary(std::move(name)), functions_(std::move(functions)) {}

RuntimeLibrary::Functions SgLibrary::functions() { return functions_; }

std::vector<std::unique_ptr<RuntimeLibrary>> makeNodeLibraries() {
  std::vector<std::unique_ptr<RuntimeLibrary>> out;
  out.push_back(std::make_unique<SgLibrary>("sgcamera", cameraFunctions()));
  out.push_back(std::make_unique<SgLibrary>("sgmesh", meshFunctions()));
  out.push_back(std::make_unique<SgLibrary>("sgribbon", ribbonFunctions()));
  out.push_back(std::make_unique<SgLibrary>("sgscriptedmesh", scriptedMeshFunctions()));
  out.push_back(std::make_unique<SgLibrary>("sgaudio", audioFunctions("Audio")));
  out.push_back(std::make_unique<SgLibrary>("sgpositionalaudio", audioFunctions("PositionalAudio")));
  out.push_back(std::make_unique<SgLibrary>("sgvehicle", vehicleFunctions()));
  out.push_back(std::make_unique<SgLibrary>("sgparticles", particleFunctions()));
  out.push_back(std::make_unique<SgLibrary>("sgnavmesh", navMeshFunctions()));
  out.push_back(std::make_unique<SgLibrary>("physics", physicsFunctions()));
  out.push_back(std::make_unique<SgLibrary>("audio", mixerFunctions()));
  return out;
}

}  // namespace q::scripting
