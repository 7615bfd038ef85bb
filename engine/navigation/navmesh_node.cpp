#include "engine/navigation/navmesh_node.hpp"

#include <cmath>
#include <set>

#include "core/log.hpp"
#include "engine/engine.hpp"
#include "engine/player/player.hpp"
#include "engine/render/scene.hpp"
#include "engine/scene/scene_graph.hpp"

namespace q::navigation {

namespace {

// Fields whose change rebuilds at once.
const std::set<std::string> kRebuildFields = {
    "Mode", "NavmeshTags", "NavmeshLayers", "Type", "BorderSize", "CellSize", "CellHeight", "DetailSampleDist",
    "DetailSampleMaxError", "MaxEdgeLen", "MaxSimplificationError", "MaxVertsPerPoly", "MergeRegionArea",
    "MinRegionArea", "WalkableClimb", "WalkableHeight", "WalkableRadius", "WalkableSlopeAngle", "BuildBvTree",
    "TileSize", "ChunkyTriMeshTrisPerChunk", "ExpectedLayersPerTile", "MaxObstacles", "EnableCrowd",
    "MaxAgentCount", "MaxAgentRadius"};

}  // namespace

void NavMeshNode::warn(const std::string& what) const { log::warn("NavMesh " + getDisplayName() + ": " + what); }

NavSettings NavMeshNode::settingsFromFields() const {
  NavSettings s;
  auto num = [this](const char* name, double def) {
    const Json v = getFieldValue(name, def);
    return v.is_number() ? v.get<double>() : def;
  };
  auto flag = [this](const char* name, bool def) {
    const Json v = getFieldValue(name, def);
    return v.is_boolean() ? v.get<bool>() : def;
  };
  const Json type = getFieldValue("Type", "Solo");
  s.type = type.is_string() ? type.get<std::string>() : "Solo";
  s.borderSize = float(num("BorderSize", 0));
  s.cellSize = float(num("CellSize", 0.2));
  s.cellHeight = float(num("CellHeight", 0.2));
  s.detailSampleDist = float(num("DetailSampleDist", 6));
  s.detailSampleMaxError = float(num("DetailSampleMaxError", 1));
  s.maxEdgeLen = float(num("MaxEdgeLen", 12));
  s.maxSimplificationError = float(num("MaxSimplificationError", 1.3));
  s.maxVertsPerPoly = int(num("MaxVertsPerPoly", 6));
  s.mergeRegionArea = float(num("MergeRegionArea", 20));
  s.minRegionArea = float(num("MinRegionArea", 8));
  s.walkableClimb = float(num("WalkableClimb", 2));
  s.walkableHeight = float(num("WalkableHeight", 2));
  s.walkableRadius = float(num("WalkableRadius", 0.5));
  s.walkableSlopeAngle = float(num("WalkableSlopeAngle", 60));
  s.buildBvTree = flag("BuildBvTree", true);
  s.tileSize = int(num("TileSize", 32));
  s.chunkyTriMeshTrisPerChunk = int(num("ChunkyTriMeshTrisPerChunk", 256));
  s.expectedLayersPerTile = int(num("ExpectedLayersPerTile", 4));
  s.maxObstacles = int(num("MaxObstacles", 128));
  s.enableCrowd = flag("EnableCrowd", false);
  s.maxAgentCount = int(num("MaxAgentCount", 32));
  s.maxAgentRadius = float(num("MaxAgentRadius", 1));
  return s;
}

std::vector<engine::SgItem*> NavMeshNode::sourceNodes() {
  std::vector<engine::SgItem*> out;
  const Json modeJson = getFieldValue("Mode", "From children");
  const std::string mode = modeJson.is_string() ? modeJson.get<std::string>() : "";
  if (mode == "From children") {
    std::function<void(engine::SgItem&)> walk = [&](engine::SgItem& n) {
      for (const auto& c : n.getChildren()) {
        out.push_back(c.get());
        walk(*c);
      }
    };
    walk(*this);
  } else if (mode == "From tags" || mode == "From layers") {
    const Json list = getFieldValue(mode == "From tags" ? "NavmeshTags" : "NavmeshLayers", Json::array());
    std::vector<std::string> tags;
    std::vector<int> layers;
    for (const auto& v : list.is_array() ? list : Json::array()) {
      if (v.is_string()) tags.push_back(v.get<std::string>());
      if (v.is_number_integer()) layers.push_back(v.get<int>());
    }
    sceneGraph().forEachItem([&](engine::SgItem& n) {
      if (&n == this) return;
      if (mode == "From tags" ? n.hasOneTag(tags) : n.isInOneLayer(layers)) out.push_back(&n);
    });
  } else {
    log::warn("Unknown navmesh mode: " + mode);
  }
  return out;
}

Geometry NavMeshNode::collectGeometry(const std::vector<engine::SgItem*>& sources) {
  Geometry g;
  for (engine::SgItem* node : sources) {
    auto object = node->getObject();
    if (!object) continue;
    object->updateMatrixWorld(true);
    object->traverse([&](render::Object3D& o) {
      if (o.type() != render::ObjectType::Mesh) return;
      auto* mesh = static_cast<render::Mesh*>(&o);
      if (!mesh->geometry) return;
      const auto& pos = mesh->geometry->attr(render::Attrib::Position);
      if (!pos.present() || pos.itemSize != 3) return;
      std::vector<float> verts;
      verts.reserve(pos.data.size());
      for (std::size_t i = 0; i + 2 < pos.data.size(); i += 3) {
        const auto p = o.matrixWorld.transformPoint({pos.data[i], pos.data[i + 1], pos.data[i + 2]});
        verts.insert(verts.end(), {p.x, p.y, p.z});
      }
      std::vector<int> tris;
      const auto& index = mesh->geometry->index;
      if (index.empty()) {
        for (int i = 0; i + 2 < int(pos.count()); i += 3) tris.insert(tris.end(), {i, i + 1, i + 2});
      } else {
        for (std::size_t i = 0; i + 2 < index.size(); i += 3)
          tris.insert(tris.end(), {int(index[i]), int(index[i + 1]), int(index[i + 2])});
      }
      g.add(verts, tris);
    });
  }
  return g;
}

NavMeshNode::~NavMeshNode() {
  unhookSources();
  if (debounce_) engine().clock().clearTimeout(*debounce_);
}

void NavMeshNode::unhookSources() {
  for (auto& h : hooks_) {
    engine().removeUpdateListener(h.listenerKey);
    if (auto alive = h.life.lock(); alive && *alive) h.node->offUpdated(h.updatedId);
  }
  hooks_.clear();
}

void NavMeshNode::hookSources() {
  unhookSources();
  const Json on = getFieldValue("AutoGenerate", false);
  if (!on.is_boolean() || !on.get<bool>()) return;
  for (auto* src : sourceNodes()) {
    Hook h{src->life(), src, {}, 0};
    h.listenerKey = engine().addUpdateListener(
        src->getId(), [this](const std::string&, const Json&, const std::string&, const Json&) { scheduleRebuild(); });
    h.updatedId = src->onUpdated([this](engine::SgItem&) { scheduleRebuild(); });
    hooks_.push_back(std::move(h));
  }
}

void NavMeshNode::scheduleRebuild() {
  if (engine().player().isPlaying()) return;
  if (debounce_) engine().clock().clearTimeout(*debounce_);
  std::weak_ptr<bool> alive = life();
  debounce_ = engine().clock().setTimeout(1000, [this, alive] {
    auto a = alive.lock();
    if (!a || !*a) return;
    debounce_.reset();
    if (!engine().player().isPlaying()) spawn(engine().executor(), build());
  });
}

Task<bool> NavMeshNode::regenerateNavMesh() {
  nav_.clear();
  const auto sources = sourceNodes();
  if (sources.empty()) co_return false;
  Geometry geometry = collectGeometry(sources);
  if (geometry.empty()) {
    warn("the navmesh sources have no triangles");
    co_return false;
  }
  const NavSettings settings = settingsFromFields();
  std::string error;
  building_ = true;
  std::weak_ptr<bool> alive = life();
  const bool ok = co_await nav_.buildOn(engine().workers(), engine().executor(), std::move(geometry), settings, error);
  // The node may have gone while the worker built.
  if (auto a = alive.lock(); !a || !*a) co_return false;
  building_ = false;
  hookSources();  // the sources may have changed with this build
  if (!ok) {
    log::error("Navmesh generation failed!");
    warn(error);
  }
  co_return ok;
}

namespace {
// Children are created after their parent's build, so the first build waits
// for the sources to exist.
Task<void> buildWhenSourcesReady(NavMeshNode* node, std::shared_ptr<bool> life) {
  co_await node->waitForCreated();
  if (!*life) co_return;
  auto sources = node->sourceNodes();
  for (engine::SgItem* source : sources) {
    co_await source->waitForCreated();
    if (!*life) co_return;
  }
  co_await node->regenerateNavMesh();
}
}  // namespace

Task<void> NavMeshNode::build() {
  spawn(engine().executor(), buildWhenSourcesReady(this, life()));
  co_return;
}

bool NavMeshNode::updateEvent(const std::string& field, const Json& value, const std::string& type,
                              const Json& oldValue) {
  if (field == "RegenerateNow") {
    if (value.is_boolean() && value.get<bool>()) {
      setFieldValue("RegenerateNow", false);
      spawn(engine().executor(), build());
    }
    return true;
  }
  if (field == "AutoGenerate") {
    hookSources();
    return true;
  }
  if (kRebuildFields.count(field)) {
    spawn(engine().executor(), build());
    return true;
  }
  return SgItem::updateEvent(field, value, type, oldValue);
}

Task<void> NavMeshNode::play() {
  // Agents and obstacles added in the editor do not carry into the game.
  nav_.clearAgents();
  nav_.clearObstacles();
  std::string error;
  if (nav_.tileCache()) nav_.updateTileCache(error);
  co_await SgItem::play();
}

Task<void> NavMeshNode::stop() { co_await SgItem::stop(); }

void NavMeshNode::update(double deltaMs) { nav_.update(deltaMs / 1000); }

namespace {

Json vecJson(const Vec3& v) { return Json{{"x", v[0]}, {"y", v[1]}, {"z", v[2]}}; }

// A finite number of the call's arguments, if there is one.
std::optional<double> numberArg(const Json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_number()) return std::nullopt;
  double d = it->get<double>();
  return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
}

std::optional<Vec3> vecArg(const Json& args, const char* key) {
  if (!args.is_object() || !args.contains(key)) return std::nullopt;
  const Json& v = args[key];
  auto x = numberArg(v, "x"), y = numberArg(v, "y"), z = numberArg(v, "z");
  if (!x || !y || !z) return std::nullopt;
  return Vec3{float(*x), float(*y), float(*z)};
}

}  // namespace

std::optional<Json> NavMeshNode::scriptCall(const std::string& method, const Json& args) {
  std::string error;
  // Every failure is logged with the node's name and answers nil.
  auto fail = [&](const std::string& what) -> std::optional<Json> {
    warn(method + ": " + what);
    return Json();
  };
  auto needVec = [&](const char* key) {
    auto v = vecArg(args, key);
    if (!v) warn(method + ": " + key + " must be a vector of three numbers");
    return v;
  };
  if (method == "computePath") {
    auto from = needVec("from"), to = needVec("to");
    if (!from || !to) return Json();
    auto path = nav_.computePath(*from, *to, error);
    if (!path) return fail(error);
    Json out = Json::array();
    for (const auto& p : *path) out.push_back(vecJson(p));
    return out;
  }
  if (method == "findClosestPoint") {
    auto p = needVec("position");
    if (!p) return Json();
    auto r = nav_.findClosestPoint(*p, error);
    return r ? std::optional<Json>(vecJson(*r)) : fail(error);
  }
  if (method == "findRandomPointAroundCircle") {
    auto p = needVec("position");
    auto radius = numberArg(args, "radius");
    if (!p) return Json();
    if (!radius || *radius < 0) return fail("radius must be a number of at least 0");
    auto r = nav_.findRandomPointAroundCircle(*p, float(*radius), error);
    return r ? std::optional<Json>(vecJson(*r)) : fail(error);
  }
  if (method == "addAgent") {
    auto p = needVec("position");
    if (!p) return Json();
    AgentParams params;
    params.radius = float(numberArg(args, "radius").value_or(params.radius));
    params.height = float(numberArg(args, "height").value_or(params.height));
    const Json opts = args.is_object() && args.contains("options") ? args["options"] : Json::object();
    params.maxAcceleration = float(numberArg(opts, "maxAcceleration").value_or(params.maxAcceleration));
    params.maxSpeed = float(numberArg(opts, "maxSpeed").value_or(params.maxSpeed));
    params.collisionQueryRange = float(numberArg(opts, "collisionQueryRange").value_or(params.collisionQueryRange));
    params.pathOptimizationRange =
        float(numberArg(opts, "pathOptimizationRange").value_or(params.pathOptimizationRange));
    params.separationWeight = float(numberArg(opts, "separationWeight").value_or(params.separationWeight));
    auto id = nav_.addAgent(*p, params, error);
    return id ? std::optional<Json>(Json(*id)) : fail(error);
  }
  auto id = numberArg(args, "id");
  auto agentId = [&]() { return int(id.value_or(-1)); };
  if (method == "moveAgent") {
    auto p = needVec("position");
    if (!p) return Json();
    if (!nav_.moveAgent(agentId(), *p, error)) return fail(error);
    return Json();
  }
  if (method == "resetAgentMoveTarget") {
    if (!nav_.resetAgentMoveTarget(agentId(), error)) return fail(error);
    return Json();
  }
  if (method == "removeAgent") {
    if (!nav_.removeAgent(agentId(), error)) return fail(error);
    return Json();
  }
  if (method == "getAgentInfo") {
    auto info = nav_.getAgentInfo(agentId(), error);
    if (!info) return fail(error);
    Json corners = Json::array();
    for (const auto& c : info->corners) corners.push_back(vecJson(c));
    return Json{{"position", vecJson(info->position)}, {"velocity", vecJson(info->velocity)},
                {"target", vecJson(info->target)},     {"nextTargetInPath", vecJson(info->nextTargetInPath)},
                {"state", info->state},                {"corners", corners}};
  }
  if (method == "addBoxObstacle") {
    auto p = needVec("position"), half = needVec("halfExtends");
    if (!p || !half) return Json();
    auto r = nav_.addBoxObstacle(*p, *half, float(numberArg(args, "angle").value_or(0)), error);
    return r ? std::optional<Json>(Json(*r)) : fail(error);
  }
  if (method == "addCylinderObstacle") {
    auto p = needVec("position");
    auto radius = numberArg(args, "radius"), height = numberArg(args, "height");
    if (!p) return Json();
    if (!radius || !height || *radius <= 0 || *height <= 0) return fail("radius and height must be positive numbers");
    auto r = nav_.addCylinderObstacle(*p, float(*radius), float(*height), error);
    return r ? std::optional<Json>(Json(*r)) : fail(error);
  }
  if (method == "removeObstacle") {
    auto oid = numberArg(args, "id");
    if (!oid || *oid < 0) return fail("Obstacle not found!");
    if (!nav_.removeObstacle(unsigned(*oid), error)) return fail(error);
    return Json();
  }
  if (method == "regenerate") {
    spawn(engine().executor(), build());
    return Json();
  }
  if (method == "updateTileCache") {
    if (!nav_.updateTileCache(error) && !error.empty()) return fail(error);
    return Json();
  }
  return std::nullopt;
}

void registerNavMeshNode() {
  // Looking a type up first puts the built-in table in place, so ours wins.
  engine::findNodeFactory("NavMesh");
  engine::registerNodeType("NavMesh", [](engine::Engine& e, engine::SceneGraph& g, model::Block* b,
                                         engine::SgItem* p, std::optional<std::size_t> i) {
    return std::unique_ptr<engine::SgItem>(new NavMeshNode(e, g, b, p, i));
  });
}

}  // namespace q::navigation
