-- Scene objects against a scene with nodes (run by scripting_scene_tests):
--   Holder (Group, tag holder)
--     Crate box000000001 (tags crate, wood), Crate box000000002
--   Crate box000000003, Cam (Camera), Ball (Sphere), Strip (ScriptedMesh)
local t = require("testlib")
local SceneObject = require("engine/sceneobject")
local SgBox = require("engine/sceneobjects/sgbox")
local SgCamera = require("engine/sceneobjects/sgcamera")
local Vector3 = require("engine/math/vector3")
local Transform = require("engine/math/transform")

local function byId(id)
  local o = SceneObject.findById(id)
  t.truthy(o, "node " .. id)
  return o
end

test("find by name, id and tag; on an object the search stays below it", function()
  eq(#SceneObject.findAllByName("Crate"), 3)
  local holder = SceneObject:findByName("Holder")
  eq(holder:getType(), "Group")
  eq(#holder:findAllByName("Crate"), 2)
  eq(#SceneObject.findAllByName("Crate", holder), 2)
  eq(holder:findByName("Ball"), nil)
  local box = byId("box000000001")
  eq(box._isSgBox, true)
  eq(box:getId(), "box000000001")
  eq(box:getName(), "Crate")
  eq(SceneObject.findById(nil), nil)
  eq(SceneObject.findById("nosuchnode00"), nil)
  eq(#SceneObject.findByTag("wood"), 1)
  eq(SceneObject.findByTag("wood")[1]:getId(), "box000000001")
  eq(SceneObject.findByName("Nobody"), nil)
  raises(function() SceneObject.findAllByName(nil) end, "name is empty")
  raises(function() SceneObject.findByTag(nil) end, "tag is empty")
end)

test("members read and write engine fields; underscore members stay Lua fields", function()
  local box = byId("box000000001")
  eq(box.castShadow, false)
  box.castShadow = true
  eq(box:get("CastShadow"), true)
  box._tmp = 1
  eq(rawget(box, "_tmp"), 1)
  eq(box:get("_tmp"), nil)
  eq(box.noSuchField, nil)
  eq(box:get(), box)
  box.size = Vector3.new(2, 3, 4)
  local s = box.size
  eq({ s.x, s.y, s.z }, { 2, 3, 4 })
end)

test("values of the wrong form are refused and the field keeps its value", function()
  local box = byId("box000000001")
  box.size = Vector3.new(1, 1, 1)
  box.size = 5
  eq(box.size.x, 1)
  box:set("Name", 12)
  eq(box:getName(), "Crate")
  local cam = byId("cam000000001")
  cam.type = "Bogus"
  eq(cam.type, "Perspective")
  cam.mode = SgCamera.CameraMode.LookAt
  eq(cam.mode, "Look at")
  -- Numbers are read from texts; what does not read as one is 0.
  box.mass = "2.5"
  eq(box.mass, 2.5)
  box.mass = "heavy"
  eq(box.mass, 0)
  box.radialSegments = 3  -- not a field of a box: logged, nothing changes
  eq(box.radialSegments, nil)
end)

test("layers are counted from 1 by scripts and from 0 by the engine", function()
  local box = byId("box000000002")
  box:setLayers({ 1, 2 })
  eq(box:get("Layers"), { 0, 1 })
  eq(box:getLayers(), { 1, 2 })
  box:setLayers({ 40 })
  eq(box:get("Layers"), { 31 })
  raises(function() box:setLayers(3) end, "Layers must be provided as a table")
end)

test("tags", function()
  local box = byId("box000000003")
  eq(box:getTags(), {})
  box:addTag("a")
  box:addTag("a")
  box:addTag("b")
  eq(box:getTags(), { "a", "b" })
  t.truthy(box:hasTag("b"))
  eq(#SceneObject.findByTag("a"), 1)
  box:clearTags()
  eq(box:hasTag("a"), false)
  raises(function() box:setTags({ 1 }) end, "Element at index 1 is not a string")
end)

test("transforms: position, translation, rotation and scale round trip", function()
  local box = byId("box000000003")
  box:setPosition(1, 2, 3)
  local p = box:getTransform().position
  eq({ p.x, p.y, p.z }, { 1, 2, 3 })
  box:translate(Vector3.new(1, 0, -1))
  p = box:getTransform().position
  eq({ p.x, p.y, p.z }, { 2, 2, 2 })
  box:rotate(0, 90, 0)
  box:rotate(0, 90, 0)  -- replaces, does not add
  local e = box:getTransform().rotation:toEulerAngles()
  near(e.y, 90, 1e-3)
  box:scale(2, 3, 4)
  local sc = box:getTransform().scale
  eq({ sc.x, sc.y, sc.z }, { 2, 3, 4 })
  box:setTransform(Transform.new(Vector3.new(5, 6, 7)))
  p = box:getWorldTransform().position
  near(p.z, 7, 1e-5)
  local f = box:getForward()
  near(f.z, -1, 1e-5)
  near(box:getUp().y, 1, 1e-5)
  raises(function() box:setPosition("a") end, "must be an object of type Vector3")
  raises(function() box:setTransform({}) end, "must be an object of type Transform")
end)

test("hierarchy: parents, children and moves", function()
  local holder = SceneObject.findByName("Holder")
  local ball = SceneObject.findByName("Ball")
  ball:moveToParent(holder)
  eq(ball:getParent():getId(), holder:getId())
  eq(#holder:getChildren(), 3)
  holder:moveToParent(ball)  -- below its own child: refused
  eq(holder:getParent():getType(), "Scene")
  ball:moveToParent(nil)
  eq(ball:getParent():getType(), "Scene")
  eq(#holder:getChildren(), 2)
end)

test("create with options, by class and by type; unknown types give nil", function()
  local box = SgBox.create({ name = "Made", size = Vector3.new(2, 1, 1) }):await()
  t.truthy(box)
  eq(box._isSgBox, true)
  eq(box:getType(), "Box")
  eq(box.size.x, 2)
  eq(SceneObject.findByName("Made"):getId(), box:getId())
  local holder = SceneObject.findByName("Holder")
  local child = SgBox:create({ name = "Inner" }, holder):await()
  eq(child:getParent():getId(), holder:getId())
  local sphere = SceneObject.create(SceneObject.Type.Sphere, { radius = 3 }):await()
  eq(sphere:getType(), "Sphere")
  eq(sphere.radius, 3)
  -- The particle node is made from its template "ParticleSystem" and reads "Particles".
  local ps = SceneObject.create(SceneObject.Type.Particles):await()
  eq(ps._isSgParticleSystem, true)
  eq(ps:getType(), "Particles")
  eq(SceneObject.create("SgScene"):await(), nil)
end)

test("clone by numbers or by vector gives the same place; delete forgets the node", function()
  local src = byId("box000000003")
  local a = src:clone(1, 2, 3):await()
  local b = src:clone(Vector3.new(1, 2, 3)):await()
  t.truthy(a and b)
  local pa, pb = a:getTransform().position, b:getTransform().position
  eq({ pa.x, pa.y, pa.z }, { pb.x, pb.y, pb.z })
  eq(pa.x, 1)
  t.truthy(a:getId() ~= src:getId())
  local id = b:getId()
  b:delete()
  eq(rawget(b, "_handle"), nil)
  eq(SceneObject.findById(id), nil)
end)

test("active state and snapshots", function()
  local box = byId("box000000002")
  eq(box:isEnabled(), true)
  box:disable()
  eq(box:isEnabled(), false)
  eq(box:getActive(), false)
  box:enable()
  local snap = box:takeSnapshot(false)
  box:setPosition(9, 9, 9)
  box:rollbackSnapshot(snap)
  near(box:getTransform().position.x, 0, 1e-6)
end)

test("unknown handles and wrong receivers give nil or clear errors", function()
  local ghost = SgBox.new(99999, "ghost0000001")
  eq(ghost:getName(), nil)
  eq(ghost.castShadow, nil)
  eq(ghost:isEnabled(), false)
  ghost:setPosition(1, 2, 3)  -- logged, nothing happens
  raises(function() SceneObject.getName({}) end, "self is not a SceneObject")
  local cam = byId("cam000000001")
  raises(function() cam:lookAt("x") end, "point must be three numbers or a Vector3")
  raises(function() SgBox.new("x") end, "handle must be a number")
end)

test("copies with field overrides, display names, behaviours of a node", function()
  local src = byId("box000000002")
  local copy = src:createFromThis({ name = "Copy", castShadow = true }):await()
  t.truthy(copy, "copy made")
  eq(copy:getName(), "Copy")
  eq(copy.castShadow, true)
  eq(copy:getType(), "Box")
  eq(copy:getParent():getId(), src:getParent():getId())
  local holder = SceneObject.findByName("Holder")
  holder:set("Name", "")
  eq(holder:getDisplayName(), "<Group (grp000000001)>")
  holder:set("Name", "Holder")
  eq(src:getBehaviours(), {})
  eq(src:getBehaviourByScriptName("Mover"), nil)
end)

test("field animations reach their target over time and can be cancelled", function()
  local System = require("engine/system")
  local ball = byId("sph000000001")
  ball.radius = 1
  local id = ball:animateFieldValue("radius", 3, 40)
  t.truthy(type(id) == "number", "animation id")
  System.sleep(150):await()
  eq(ball.radius, 3)
  local other = ball:animateFieldValue("radius", 10, 100000)
  ball:cancelAnimation(other)
  System.sleep(50):await()
  t.truthy(ball.radius < 3.1, "a cancelled animation stops where it was")
  eq(ball:animateFieldValue("material", 1), nil)
end)

test("raw engine calls with payloads of the wrong shape answer nil and change nothing", function()
  local _internal = require("engine/_internal")
  local box = byId("box000000002")
  local h = rawget(box, "_handle")
  local before = box:getTransform().position
  local functions = {
    "sceneobject.findAllByName", "sceneobject.findByName", "sceneobject.findById", "sceneobject.findByTag",
    "sceneobject.create", "sceneobject.get", "sceneobject.set", "sceneobject.getLinkItem", "sceneobject.setLinkItem",
    "sceneobject.getFieldOptions", "sceneobject.animateFieldValue", "sceneobject.cancelAnimation",
    "sceneobject.setPosition", "sceneobject.translate", "sceneobject.rotate", "sceneobject.scale",
    "sceneobject.setTransform", "sceneobject.clone", "sceneobject.createFromThis", "sceneobject.moveToParent",
    "sceneobject.takeSnapshot", "sceneobject.rollbackSnapshot", "sceneobject.setAutoRecreate",
    "sgcamera.lookAt", "sgcamera.projectPointToScreen", "sgcamera.screenPointToRay", "sgmesh.playAnimation",
    "sgmesh.setAnimationWeight", "sgscriptedmesh.setAttributeData", "sgvehicle.setSteering", "sgparticles.setGravity",
    "sgnavmesh.computePath", "item.get", "item.set", "item.create", "loader.loadMesh", "project.setGravity",
    "sceneentry.setLoaded",
  }
  local payloads = {
    { obj = h, name = 5, value = { 1, 2 }, x = "a", position = 3, parent = "p", options = 7, id = {}, type = {} },
    { obj = { _handle = "x" }, name = { "a" }, transform = "t", root = h, tag = false, path = 9 },
    { 1, 2, 3 },
  }
  for _, fn in ipairs(functions) do
    for _, p in ipairs(payloads) do
      _internal.sendMessage(fn, p)
    end
  end
  local after = box:getTransform().position
  eq({ after.x, after.y, after.z }, { before.x, before.y, before.z })
  eq(box:getName(), "Crate")
end)
