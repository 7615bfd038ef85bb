-- SgMesh: a loaded mesh with its animation clips.
local SceneObject = require("engine/sceneobject")
local util = require("engine/_sceneutil")

local SgMesh = SceneObject._defineType("SgMesh", "sgmesh", { receiveShadow = false, castShadow = false })

function SgMesh:getMeshCollectionEntry() return self:get("MeshCollectionEntry") end
function SgMesh:setMeshCollectionEntry(name) self:set("MeshCollectionEntry", name) end

local function clip(name)
  util.check(type(name) == "string", "name must be a string")
  return name
end

function SgMesh:playAnimation(name) self:_send("playAnimation", { name = clip(name) }) end
function SgMesh:stopAnimation(name) self:_send("stopAnimation", { name = clip(name) }) end

function SgMesh:setAnimationWeight(name, target, duration, start)
  util.check(type(target) == "number", "target must be a number")
  self:_send("setAnimationWeight", { name = clip(name), target = target, duration = duration or 0, start = start })
end

function SgMesh:setAnimationTimeScale(name, target, duration, start)
  util.check(type(target) == "number", "target must be a number")
  self:_send("setAnimationTimeScale", { name = clip(name), target = target, duration = duration or 0, start = start })
end

function SgMesh:setAnimationTime(name, t)
  util.check(type(t) == "number", "t must be a number")
  self:_send("setAnimationTime", { name = clip(name), time = t })
end

function SgMesh:clampAnimation(name) self:_send("clampAnimation", { name = clip(name) }) end
function SgMesh:unclampAnimation(name) self:_send("unclampAnimation", { name = clip(name) }) end
function SgMesh:getAnimationDuration(name) return self:_send("getAnimationDuration", { name = clip(name) }) end
function SgMesh:getAnimationWeight(name) return self:_send("getAnimationWeight", { name = clip(name) }) end
function SgMesh:getAnimationTimeScale(name) return self:_send("getAnimationTimeScale", { name = clip(name) }) end

return SgMesh
