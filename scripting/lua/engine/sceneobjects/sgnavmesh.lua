-- SgNavMesh: a navigation mesh with its path queries, agents and obstacles.
local SceneObject = require("engine/sceneobject")
local util = require("engine/_sceneutil")

local SgNavMesh = SceneObject._defineType("SgNavMesh", "sgnavmesh", {
  type = "Solo", mode = "From children", navmeshLayers = { 0 }, navmeshTags = {}, autoGenerate = false,
  alwaysRenderHelper = false, regenerateNow = false, borderSize = 0, cellHeight = 0.2, cellSize = 0.2,
  chunkyTriMeshTrisPerChunk = 256, detailSampleDist = 6, detailSampleMaxError = 1, expectedLayersPerTile = 4,
  maxObstacles = 128, maxEdgeLen = 12, maxSimplificationError = 1.3, maxVertsPerPoly = 6, mergeRegionArea = 20,
  minRegionArea = 8, walkableClimb = 2, walkableHeight = 2, walkableRadius = 0.5, walkableSlopeAngle = 60,
  buildBvTree = true, tileSize = 32, enableCrowd = true, maxAgentCount = 100, maxAgentRadius = 1,
})

SgNavMesh.Type = { Solo = "Solo", Tiled = "Tiled", TileCache = "Tile cache" }
SgNavMesh.Mode = { FromChildren = "From children", FromTags = "From tags", FromLayers = "From layers" }
SgNavMesh.AgentDefaults = { maxAcceleration = 4, maxSpeed = 1, collisionQueryRange = 0.5,
  pathOptimizationRange = 0, separationWeight = 1 }

local function vec(v, what)
  util.check(util.isVector3(v), what .. " must be an object of type Vector3")
  return { x = v.x, y = v.y, z = v.z }
end

function SgNavMesh:regenerate() self:_send("regenerate") end
function SgNavMesh:updateTileCache() self:_send("updateTileCache") end

function SgNavMesh:computePath(from, to)
  local path = self:_send("computePath", { from = vec(from, "from"), to = vec(to, "to") })
  if type(path) ~= "table" then return nil end
  local out = {}
  for i, p in ipairs(path) do out[i] = util.toVector3(p) end
  return out
end

function SgNavMesh:findClosestPoint(v)
  return util.toVector3(self:_send("findClosestPoint", { position = vec(v, "v") }))
end

function SgNavMesh:findRandomPointAroundCircle(v, radius)
  util.check(type(radius) == "number", "radius must be a number")
  return util.toVector3(self:_send("findRandomPointAroundCircle", { position = vec(v, "v"), radius = radius }))
end

function SgNavMesh:addAgent(position, radius, height, options)
  util.check(type(radius) == "number" and type(height) == "number", "radius and height must be numbers")
  return self:_send("addAgent", { position = vec(position, "position"), radius = radius, height = height,
    options = util.mergeDefaults(SgNavMesh.AgentDefaults, options) })
end

function SgNavMesh:moveAgent(id, position)
  self:_send("moveAgent", { id = id, position = vec(position, "position") })
end
function SgNavMesh:resetAgentMoveTarget(id) self:_send("resetAgentMoveTarget", { id = id }) end
function SgNavMesh:removeAgent(id) self:_send("removeAgent", { id = id }) end

function SgNavMesh:getAgentInfo(id)
  local info = self:_send("getAgentInfo", { id = id })
  if type(info) ~= "table" then return nil end
  for _, k in ipairs({ "position", "velocity", "target", "nextTargetInPath" }) do
    info[k] = util.toVector3(info[k])
  end
  return info
end

function SgNavMesh:addBoxObstacle(position, halfExtends, angle)
  return self:_send("addBoxObstacle",
    { position = vec(position, "position"), halfExtends = vec(halfExtends, "halfExtends"), angle = angle or 0 })
end

function SgNavMesh:addCylinderObstacle(position, radius, height)
  return self:_send("addCylinderObstacle", { position = vec(position, "position"), radius = radius, height = height })
end

function SgNavMesh:removeObstacle(id) self:_send("removeObstacle", { id = id }) end

return SgNavMesh
