-- The scene API's classes and the calls that need no scene (an engine
-- without a game): class shapes, enumerations, argument checks, unknown
-- handles, and engine calls that answer nothing.
local t = require("testlib")
local SceneObject = require("engine/sceneobject")
local Item = require("engine/item")
local project = require("engine/project")
local loader = require("engine/loader")
local SceneEntry = require("engine/sceneentry")
local Vector3 = require("engine/math/vector3")

local classes = {
  "SgAudio", "SgAudioListener", "SgBillboard", "SgBox", "SgCamera", "SgCircleShadow", "SgCone", "SgCylinder",
  "SgGaussianSplats", "SgGridMap", "SgGroup", "SgLightsource", "SgMesh", "SgNavMesh", "SgParticleSystem", "SgPlane",
  "SgPoints", "SgPositionalAudio", "SgPrefab", "SgRibbon", "SgRing", "SgScene", "SgScriptedMesh", "SgSky",
  "SgSphere", "SgText", "SgTorus", "SgVehicle",
}

test("every node class loads, names itself and makes objects of its kind", function()
  eq(#classes, 28)
  for i, name in ipairs(classes) do
    local cls = require("engine/sceneobjects/" .. name:lower())
    eq(cls._type, name)
    eq(cls["_is" .. name], true, name)
    local obj = cls.new(i, "node" .. i)
    eq(obj._isSceneObject, true, name)
    eq(obj["_is" .. name], true, name)
    eq(obj:getId(), "node" .. i)
    eq(type(cls.create), "function", name)
  end
  -- A particle node's handle names its node type.
  eq(require("engine/sceneobjects/sgparticles"), require("engine/sceneobjects/sgparticlesystem"))
  for _, name in ipairs({ "Font", "GridMap", "Mesh", "Prefab", "Texture", "Video" }) do
    local cls = require("engine/items/" .. name:lower())
    eq(cls._type, name)
    eq(cls.new(1)._isItem, true, name)
  end
end)

test("type names and enumerations", function()
  eq(SceneObject.Type.Box, "SgBox")
  eq(SceneObject.Type.Particles, "SgParticleSystem")
  local SgCamera = require("engine/sceneobjects/sgcamera")
  eq(SgCamera.CameraMode.LookAt, "Look at")
  eq(SgCamera.Projection.Orthographic, "Orthographic")
  local SgLightsource = require("engine/sceneobjects/sglightsource")
  eq(SgLightsource.ShadowSize.x1024, "1024")
  local SgNavMesh = require("engine/sceneobjects/sgnavmesh")
  eq(SgNavMesh.Type.TileCache, "Tile cache")
  eq(SgNavMesh.Mode.FromLayers, "From layers")
  local SgParticleSystem = require("engine/sceneobjects/sgparticlesystem")
  eq(SgParticleSystem.EmissionShapes, { "point", "box", "sphere", "hemisphere", "torus", "cone", "circle", "edge" })
  eq(SgParticleSystem.EmissionTypes, { "surface", "volume", "normals" })
end)

test("argument checks raise errors naming what is wrong", function()
  local SgParticleSystem = require("engine/sceneobjects/sgparticlesystem")
  local ps = SgParticleSystem.new(1, "p")
  raises(function() ps:setEmitter("blob", "volume") end, "Invalid emission shape: blob")
  raises(function() ps:setEmitter("box", "inside") end, "Invalid emission type: inside")
  local SgVehicle = require("engine/sceneobjects/sgvehicle")
  raises(function() SgVehicle.new(1, "v"):setSteering({ { index = "front" } }) end, "wheels must be a list")
  raises(function() project.setGravity(5) end, "value must be of type Vector3")
  local box = require("engine/sceneobjects/sgbox").new(1, "b")
  raises(function() box:setLinkItem("Material", 3) end, "item has to be an object of Item class or nil!")
  raises(function() box:setMaterial(box) end, "material has to be an object of type Material")
  raises(function() box:animateFieldValue("Size", Vector3.new(1, 1, 1)) end, "Cannot animate objects!")
  raises(function() box:setFieldColorValue("Color", 3) end, "value is not a Color")
  raises(function() box:setFieldNumberValue("Mass", "3") end, "value must be a number")
  raises(function() SceneObject.create(3) end, "type must be a string")
  raises(function() Item.getName({}) end, "self is not an Item")
end)

test("unknown handles answer nil or the neutral value", function()
  local ghost = require("engine/sceneobjects/sgbox").new(424242, "ghost")
  eq(ghost:getName(), nil)
  eq(ghost:getType(), nil)
  eq(ghost.castShadow, nil)
  eq(ghost:isEnabled(), false)
  eq(ghost:getChildren(), {})
  eq(#ghost:getLayers(), 0)
  local v = ghost:getLinearVelocity()
  eq({ v.x, v.y, v.z }, { 0, 0, 0 })
  local audio = require("engine/sceneobjects/sgaudio").new(424243, "a")
  eq(audio:isPlaying(), false)
  eq(require("engine/sceneobjects/sgvehicle").new(424244, "v"):getSpeed(), 0)
  local item = Item.new(424245)
  eq(item:getName(), nil)
  eq(item.roughness, nil)
end)

test("without a game: no scene to create in, no project, nothing at a path", function()
  eq(require("engine/sceneobjects/sgbox").create({ size = Vector3.new(2, 1, 1) }):await(), nil)
  eq(SceneObject.findByName("Anything"), nil)
  eq(SceneObject.findAllByName("Anything"), {})
  eq(project.getGravity(), -1)
  eq(project.getScenes(), {})
  eq(project.getSceneByName("Main"), nil)
  eq(SceneEntry.new("5c0000000000000000000001"):isActive(), false)
  eq(SceneEntry.new("5c0000000000000000000001"):isLoaded(), false)
  eq(loader.getItemCountToLoad(), 0)
  eq(Item.findByName("Nothing"), nil)
  eq(Item.findById("5c0000000000000000000002"), nil)
end)
