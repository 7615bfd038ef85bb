// The starter games of the examples: small games of our own, built here as
// items and published as packages with fixed ids, so the studio's "Create
// Game" presets can name them in its configuration. They live in a hidden
// root folder nobody owns (so no account is charged) that only admins may
// open; the packages themselves are public, which is all that unpacking a
// starter needs.
#include "core/ids.hpp"
#include "core/log.hpp"
#include "server/api_internal.hpp"
#include "server/jobs.hpp"

namespace q::server {

namespace {

constexpr const char* kStarterFolderId = "5174a2b0c0de0000000000f0";
constexpr const char* kAdminsOnly = "[]";

Json vec3(double x, double y, double z) { return {{"x", x}, {"y", y}, {"z", z}}; }

Json transform(Json position, Json scale, Json rotation = {{"w", 1}, {"x", 0}, {"y", 0}, {"z", 0}}) {
  return {{"position", std::move(position)}, {"rotation", std::move(rotation)}, {"scale", std::move(scale)}};
}

// Planes are made in the XY plane; a ground plane is turned to lie flat.
Json lyingFlat() { return {{"w", 0.7071067811865476}, {"x", -0.7071067811865476}, {"y", 0}, {"z", 0}}; }

// What every starter scene shares: the scene's own camera, a sky colour.
void sceneSettings(Json& scene, Json sky) {
  Json& a = scene["attributes"];
  a["CameraMode"] = "Main camera";
  a["BackgroundMode"] = "Color";
  a["BackgroundColor"] = std::move(sky);
}



Json colour(int r, int g, int b) { return {{"r", r}, {"g", g}, {"b", b}, {"a", 255}}; }

// A game under construction: folders, items and the files of its scripts.
struct GameBuilder {
  std::string ts;
  Json acl = Json::parse(kAdminsOnly);
  std::vector<Json> folders;
  std::vector<Json> items;
  std::vector<BlobRef> blobs;  // pinned until the rows are committed
  BlobStore& store;

  Json folder(const std::string& id, const std::string& parent, const std::string& name) {
    Json f = {{"_id", id},     {"name", name},       {"parent", parent},   {"hidden", parent == "0"},
              {"owner", ""},   {"createdAt", ts},    {"updatedAt", ts},    {"contentSize", 0},
              {"acl", acl}};
    folders.push_back(f);
    return f;
  }

  Json& item(const std::string& folder, const std::string& name, const std::string& type) {
    Json record = itemRecord(name, folder, type, ts, acl);
    record["version"] = {{"major", 1}, {"minor", 0}, {"revision", 0}};
    record["license"] = "CC0";
    items.push_back(std::move(record));
    return items.back();
  }

  Json& script(const std::string& folder, const std::string& name, const std::string& lua) {
    BlobRef ref = store.putBytes(lua);
    Json& s = item(folder, name, "Script");
    s["filename"] = name + ".lua";
    s["filesize"] = ref.size;
    s["hash"] = ref.hash;
    s["mimeType"] = "text/x-lua";
    blobs.push_back(std::move(ref));
    return s;
  }

  Json& material(const std::string& folder, const std::string& name, Json diffuse, double roughness) {
    Json& m = item(folder, name, "Material");
    m["attributes"] = {{"MaterialType", "Physical"},
                       {"DiffuseColor", std::move(diffuse)},
                       {"RoughnessIntensity", roughness},
                       {"MetalnessIntensity", 0.0}};
    return m;
  }
};

// One scene-graph node as the stored form flattens it.
void node(Json& scene, int index, const std::string& type, const std::string& name, Json xform,
          Json fields = Json::object()) {
  std::string path = "Scenegraph[" + std::to_string(index) + "]";
  Json& a = scene["attributes"];
  a[path + "#usage"] = "Block";
  a[path + "#type"] = type;
  a[path + "#id"] = ids::randomHex(12);
  a[path + "->Name"] = name;
  a[path + "->Transform"] = std::move(xform);
  for (auto& [key, value] : fields.items()) a[path + "->" + key] = value;
}

// Sky and ground light so the faces the sun misses are not black.
void skyLight(Json& scene, int index) {
  node(scene, index, "Lightsource", "Sky light", transform(vec3(0, 10, 0), vec3(1, 1, 1)),
       {{"Type", "Hemisphere"}, {"Intensity", 1.5}, {"GroundColor", colour(80, 70, 60)}});
}

void link(Json& from, const Json& to, const std::string& usage) {
  from["links"].push_back({{"to", to["_id"]}, {"usage", usage}});
}

void attachScript(Json& scene, int index, const Json& script, Json fields = Json::object()) {
  std::string path = "Scenegraph[" + std::to_string(index) + "]#scripts[0]";
  Json& a = scene["attributes"];
  a[path + "#usage"] = "Script";
  a[path + "#id"] = ids::randomHex(12);
  for (auto& [key, value] : fields.items()) a[path + "->" + key] = value;
  link(scene, script, path + "#item");
}

// The project of a game: its one scene loaded, active and primary.
Json& project(GameBuilder& g, const std::string& folder, const Json& scene, const std::string& description) {
  Json& main = g.item(folder, "Main", "Project");
  main["flags"] = Json::array({"original"});
  main["description"] = description;
  main["attributes"] = {{"Scenes[0]->Load", true},
                        {"Scenes[0]->Active", true},
                        {"Scenes[0]->Primary", true},
                        {"Scenes[0]->ExcludeInPackages", false}};
  link(main, scene, "Scenes[0]->Scene");
  return main;
}

constexpr const char* kStackerLua = R"(-- A block slides from side to side; Space drops a copy onto the tower.
local keys = require("engine/keys")
local SgBox = require("engine/sceneobjects/sgbox")

local Stacker = Class.new(Behaviour)
Stacker:addProperty("speed", Property.Number, 3, "Sliding speed in units a second")

function Stacker:init()
  self.direction = 1
  self.wasDown = false
end

function Stacker:update(dt)
  local p = self.node:getTransform().position
  local x = p.x + self.direction * self.speed * dt / 1000
  if math.abs(x) > 4 then self.direction = -self.direction end
  self.node:setPosition(x, p.y, p.z)
  local down = keys.isPressed(keys.Space)
  if down and not self.wasDown then self:drop(x, p.y, p.z) end
  self.wasDown = down
end

-- A new box falls where the sliding one is; the slider moves up a level.
function Stacker:drop(x, y, z)
  local material = self.node:getMaterial()
  SgBox.create({ name = "Dropped", material = material, physicsEnabled = true, mass = 1 }):next(function(box)
    box:setPosition(x, y, z)
    box:scale(3, 1, 3)
  end)
  self.node:setPosition(x, y + 1, z)
end

return Stacker
)";

constexpr const char* kRollerLua = R"(-- Arrow keys push the ball; reaching the goal or falling off starts again.
local keys = require("engine/keys")
local events = require("engine/events")
local SceneObject = require("engine/sceneobject")
local Vector3 = require("engine/math/vector3")

local Roller = Class.new(Behaviour)
Roller:addProperty("force", Property.Number, 12, "How hard the arrow keys push")

function Roller:init()
  self.start = self.node:getTransform().position
  local goal = SceneObject.findByName("Goal")
  self.goalId = goal and goal:getId()
  events.on("physicsCollisions", function(e) self:collided(e) end)
end

function Roller:update(dt)
  local push = Vector3.new(0, 0, 0)
  if keys.isPressed(keys.ArrowLeft) then push.x = push.x - 1 end
  if keys.isPressed(keys.ArrowRight) then push.x = push.x + 1 end
  if keys.isPressed(keys.ArrowUp) then push.z = push.z - 1 end
  if keys.isPressed(keys.ArrowDown) then push.z = push.z + 1 end
  if push.x ~= 0 or push.z ~= 0 then
    self.node:applyCentralImpulse(push * (self.force * dt / 1000))
  end
  if self.node:getTransform().position.y < -5 then self:restart() end
end

function Roller:collided(e)
  local mine = self.node:getId()
  for _, c in ipairs(e.data or {}) do
    local other = c.object1 == mine and c.object2 or (c.object2 == mine and c.object1 or nil)
    if other ~= nil and other == self.goalId then
      Console.log("Goal reached!")
      self:restart()
    end
  end
end

function Roller:restart()
  self.node:setLinearVelocity(Vector3.new(0, 0, 0))
  self.node:setPhysicsPosition(self.start)
end

return Roller
)";

constexpr const char* kFollowLua = R"(-- Keeps the camera behind its target and looking at it.
local SceneObject = require("engine/sceneobject")

local Follow = Class.new(Behaviour)
Follow:addProperty("target", Property.String, "Ball", "Name of the node to follow")

function Follow:update(dt)
  local target = SceneObject.findByName(self.target)
  if not target then return end
  local p = target:getTransform().position
  self.node:setPosition(p.x, p.y + 5, p.z + 9)
  if self.node:getType() == "Camera" then self.node:lookAt(p.x, p.y, p.z) end
end

return Follow
)";

void buildTowerBlocks(GameBuilder& g, const std::string& folder) {
  Json ground = g.material(folder, "Ground", colour(90, 110, 90), 0.9);
  Json block = g.material(folder, "Block", colour(230, 120, 40), 0.5);
  Json stacker = g.script(folder, "Stacker", kStackerLua);
  Json& scene = g.item(folder, "Scene", "Scene");
  sceneSettings(scene, colour(150, 190, 230));
  node(scene, 0, "Camera", "Camera", transform(vec3(0, 6, 14), vec3(1, 1, 1)),
       {{"FieldOfView", 55}, {"Mode", "Look at"}, {"LookAt", vec3(0, 2, 0)}});
  node(scene, 1, "Lightsource", "Sun", transform(vec3(5, 10, 5), vec3(1, 1, 1)),
       {{"Type", "Directional"}, {"Intensity", 3}, {"CastShadows", true}});
  node(scene, 2, "Plane", "Ground", transform(vec3(0, 0, 0), vec3(20, 20, 1), lyingFlat()),
       {{"PhysicsEnabled", true}, {"Mass", 0}});
  node(scene, 3, "Box", "Base", transform(vec3(0, 0.5, 0), vec3(3, 1, 3)), {{"PhysicsEnabled", true}, {"Mass", 0}});
  node(scene, 4, "Box", "Block", transform(vec3(0, 5, 0), vec3(3, 1, 3)), {{"PhysicsEnabled", false}, {"Mass", 1}});
  skyLight(scene, 5);
  link(scene, ground, "Scenegraph[2]->Material");
  link(scene, block, "Scenegraph[3]->Material");
  link(scene, block, "Scenegraph[4]->Material");
  attachScript(scene, 4, stacker, {{"speed", 3}});
  Json sceneCopy = scene;
  project(g, folder, sceneCopy, "Stack sliding blocks as high as you can.");
}

void buildBallGame(GameBuilder& g, const std::string& folder) {
  Json ground = g.material(folder, "Grass", colour(70, 160, 60), 0.8);
  Json ball = g.material(folder, "Ball", colour(240, 200, 30), 0.3);
  Json goal = g.material(folder, "Goal", colour(40, 90, 220), 0.4);
  Json roller = g.script(folder, "Roller", kRollerLua);
  Json follow = g.script(folder, "Follow Camera", kFollowLua);
  Json& scene = g.item(folder, "Scene", "Scene");
  sceneSettings(scene, colour(170, 210, 240));
  node(scene, 0, "Camera", "Camera", transform(vec3(0, 5, 14), vec3(1, 1, 1)),
       {{"FieldOfView", 60}, {"Mode", "Look at"}, {"LookAt", vec3(0, 0, 0)}});
  node(scene, 1, "Lightsource", "Sun", transform(vec3(-4, 12, 6), vec3(1, 1, 1)),
       {{"Type", "Directional"}, {"Intensity", 3}, {"CastShadows", true}});
  node(scene, 2, "Plane", "Ground", transform(vec3(0, 0, 0), vec3(30, 30, 1), lyingFlat()),
       {{"PhysicsEnabled", true}, {"Mass", 0}});
  node(scene, 3, "Sphere", "Ball", transform(vec3(0, 1, 8), vec3(1, 1, 1)), {{"PhysicsEnabled", true}, {"Mass", 1}});
  node(scene, 4, "Box", "Goal", transform(vec3(0, 0.5, -12), vec3(2, 1, 2)), {{"PhysicsEnabled", true}, {"Mass", 0}});
  skyLight(scene, 5);
  link(scene, ground, "Scenegraph[2]->Material");
  link(scene, ball, "Scenegraph[3]->Material");
  link(scene, goal, "Scenegraph[4]->Material");
  attachScript(scene, 3, roller, {{"force", 12}});
  std::string cameraScript = "Scenegraph[0]#scripts[0]";
  scene["attributes"][cameraScript + "#usage"] = "Script";
  scene["attributes"][cameraScript + "#id"] = ids::randomHex(12);
  scene["attributes"][cameraScript + "->target"] = "Ball";
  link(scene, follow, cameraScript + "#item");
  Json sceneCopy = scene;
  project(g, folder, sceneCopy, "Roll the ball into the goal.");
}

struct Starter {
  const char* packageId;
  const char* gameFolderId;
  const char* publishedFolderId;
  const char* name;
  void (*build)(GameBuilder&, const std::string&);
};

// The ids the studio's configuration names (towerblocksStarterId,
// beeStarterGameId).
constexpr Starter kStarters[] = {
    {"5174a2b0c0de000000000001", "5174a2b0c0de0000000000f1", "5174a2b0c0de0000000000e1", "Tower Blocks",
     buildTowerBlocks},
    {"5174a2b0c0de000000000002", "5174a2b0c0de0000000000f2", "5174a2b0c0de0000000000e2", "Ball Game",
     buildBallGame},
};

}  // namespace

void Routes::seedStarterGames() {
  std::lock_guard lock(storageLock());
  for (const Starter& s : kStarters) {
    if (db().item(s.packageId)) continue;
    GameBuilder g{isoTime(now()), Json::parse(kAdminsOnly), {}, {}, {}, blobs()};
    Json top = db().folder(kStarterFolderId).value_or(Json());
    if (top.is_null()) g.folder(kStarterFolderId, "0", "Starter Games");
    if (db().folder(s.gameFolderId)) continue;  // made by hand meanwhile: leave it
    g.folder(s.gameFolderId, kStarterFolderId, s.name);
    Json published = g.folder(s.publishedFolderId, s.gameFolderId, "published");
    s.build(g, s.gameFolderId);
    const Json main = g.items.back();
    PackageSource source{main["_id"], g.items, {g.folders.begin() + (top.is_null() ? 1 : 0), g.folders.end() - 1}};
    BlobRef file = blobs().putBytes(buildPackage(source, blobs()));
    Json& package = g.item(s.publishedFolderId, s.name, "Package");
    package["_id"] = s.packageId;
    package["filename"] = std::string(s.name) + ".qpkg";
    package["filesize"] = file.size;
    package["hash"] = file.hash;
    package["mimeType"] = "application/vnd.tessel.package";
    package["packageType"] = "Project";
    package["packagedFrom"] = main["_id"];
    package["visibility"] = 3;
    package["description"] = main["description"];
    Tx tx(db());
    for (auto& f : g.folders) db().putFolder(f);
    for (auto& item : g.items) db().putItem(item);
    tx.commit();
    log::info(std::string("[PLATFORM] made the starter game ") + s.name + " (package " + s.packageId + ")");
  }
}

void Api::seedStarterGames() { Routes{*this}.seedStarterGames(); }

}  // namespace q::server
