-- SceneObject: a scene node seen from Lua. Every method is one message to
-- the engine's `sceneobject` library (or the library of the node's class);
-- members not starting with an underscore read and write the node's fields.
local Class = require("engine/class")
local Object = require("engine/object")
local util = require("engine/_sceneutil")

local send, check, cap = util.send, util.check, util.capitalize

local SceneObject = Class.new(Object)
SceneObject._type = "SceneObject"
SceneObject._isSceneObject = true
SceneObject._lib = "sceneobject"

SceneObject.Type = {
  Audio = "SgAudio", AudioListener = "SgAudioListener", Billboard = "SgBillboard", Box = "SgBox",
  Camera = "SgCamera", CircleShadow = "SgCircleShadow", Cone = "SgCone", Cylinder = "SgCylinder",
  GaussianSplats = "SgGaussianSplats", Group = "SgGroup", Lightsource = "SgLightsource", Mesh = "SgMesh",
  Particles = "SgParticleSystem", Plane = "SgPlane", Points = "SgPoints", PositionalAudio = "SgPositionalAudio",
  Prefab = "SgPrefab", Ring = "SgRing", Scene = "SgScene", Sky = "SgSky", Sphere = "SgSphere", Text = "SgText",
  Torus = "SgTorus", Vehicle = "SgVehicle",
}

-- Classes made by defineType, so that static functions can tell a colon
-- call on a class from a call on an instance.
local classes = { [SceneObject] = true }

local function isInstance(v) return util.isSceneObject(v) end

local function fallbackClass() return SceneObject end
local function toObject(h) return util.toObject(h, fallbackClass) end
SceneObject._toObject = toObject

function SceneObject:__new(handle, nodeId)
  check(type(handle) == "number", "handle must be a number")
  rawset(self, "_handle", handle)
  rawset(self, "_nodeId", nodeId)
end

local convert  -- defined with the field functions below

-- Field access by member: names starting with an underscore stay Lua fields.
-- This runs for every member read that is no method, so it goes straight to
-- the engine (an instance always carries its raw _nodeId).
local byte = string.byte
function SceneObject:__customIndex(key)
  local inherited = rawget(Object, key)
  if inherited ~= nil then return inherited end
  if type(key) ~= "string" or byte(key, 1) == 95 or rawget(self, "_nodeId") == nil then return nil end
  return convert(send("sceneobject.get", { obj = rawget(self, "_handle"), name = cap(key) }))
end

function SceneObject:__customNewIndex(key, value)
  if type(key) == "string" and key:sub(1, 1) ~= "_" and isInstance(self) then
    self:set(key, value)
  else
    rawset(self, key, value)
  end
end

local function selfCheck(self)
  check(isInstance(self), "self is not a SceneObject")
end

-- The handle to send, or nil when the object was deleted.
local function h(self)
  selfCheck(self)
  return rawget(self, "_handle")
end

local function msg(self, func, payload)
  local handle = h(self)
  payload = payload or {}
  payload.obj = handle
  return send("sceneobject." .. func, payload)
end
SceneObject._msg = msg

-- Static functions accept SceneObject.f(a), SceneObject:f(a) and obj:f(a);
-- the last limits searches to the object's subtree.
local function staticArgs(first, ...)
  if type(first) == "table" and classes[first] then return nil, ... end
  if isInstance(first) then return first, ... end
  return nil, first, ...
end

function SceneObject.findAllByName(...)
  local scope, name, root = staticArgs(...)
  check(name ~= nil, "name is empty")
  root = root or scope
  return util.toObjects(send("sceneobject.findAllByName", { name = name, root = util.handleOf(root) }),
    fallbackClass)
end

function SceneObject.findByName(...)
  local scope, name, root = staticArgs(...)
  check(name ~= nil, "name is empty")
  root = root or scope
  return toObject(send("sceneobject.findByName", { name = name, root = util.handleOf(root) }))
end

function SceneObject.findById(...)
  local _, id = staticArgs(...)
  if id == nil then return nil end
  return toObject(send("sceneobject.findById", { id = id }))
end

function SceneObject.findByTag(...)
  local scope, tag, root = staticArgs(...)
  check(tag ~= nil, "tag is empty")
  root = root or scope
  return util.toObjects(send("sceneobject.findByTag", { tag = tag, root = util.handleOf(root) }), fallbackClass)
end

local function classForType(typeName)
  if type(typeName) ~= "string" then return nil end
  local ok, cls = pcall(require, "engine/sceneobjects/" .. typeName:lower())
  if ok and type(cls) == "table" and classes[cls] then return cls end
  return nil
end

function SceneObject.create(...)
  local _, typeName, options, parent = staticArgs(...)
  check(type(typeName) == "string", "type must be a string")
  check(options == nil or type(options) == "table", "options must be a table")
  check(parent == nil or isInstance(parent), "parent has to be an object of type SceneObject")
  local cls = classForType(typeName)
  if cls then options = util.mergeDefaults(cls._createDefaults, options) end
  return util.promiseOf(send("sceneobject.create",
    { type = typeName, options = util.toWire(options or {}), parent = util.handleOf(parent) }), fallbackClass)
end

-- Makes a class for one node type: `{Class}.create(options, parent)` with
-- the documented defaults, its flag `_is{Name}` and its message library.
function SceneObject._defineType(name, lib, defaults)
  local cls = Class.new(SceneObject)
  cls._type = name
  cls["_is" .. name] = true
  cls._lib = lib or "sceneobject"
  local common = {
    active = true, name = "", layers = { 0 }, tags = {},
    transform = function()
      return { position = { x = 0, y = 0, z = 0 }, rotation = { x = 0, y = 0, z = 0, w = 1 },
        scale = { x = 1, y = 1, z = 1 } }
    end,
  }
  local all = {}
  for k, v in pairs(common) do all[k] = v end
  for k, v in pairs(defaults or {}) do all[k] = v end
  cls._createDefaults = all
  classes[cls] = true
  cls.create = function(first, ...)
    local options, parent
    if first == cls then options, parent = ... else options, parent = first, ... end
    return SceneObject.create(name, options, parent)
  end
  -- One message to the class's own library.
  cls._send = function(self, func, payload)
    check(isInstance(self) and self["_is" .. name] == true, "self is not a " .. name)
    payload = payload or {}
    payload.obj = rawget(self, "_handle")
    return send(cls._lib .. "." .. func, payload)
  end
  return cls
end

-- ---- basic information

function SceneObject:getId()
  selfCheck(self)
  return rawget(self, "_nodeId")
end
function SceneObject:getName() return msg(self, "getName") end
function SceneObject:getDisplayName() return msg(self, "getDisplayName") end
function SceneObject:getType() return msg(self, "getType") end

-- ---- fields

-- A link not loaded yet comes as a promise: it is awaited. Numbers, the
-- most read, skip the conversion table.
convert = function(answer)
  if type(answer) ~= "table" then
    if type(answer) ~= "string" then return nil end
    answer = util.settled(answer)
    if type(answer) ~= "table" then return nil end
  end
  local v, t = answer.value, answer.type
  if t == "Float" or t == "Integer" then
    if type(v) == "number" then return v end
    return tonumber(v)
  end
  if answer.type == "Item" then return util.toObject(answer.value, function() return require("engine/item") end) end
  return util.tools().toType(answer.value, answer.type)
end

function SceneObject:get(name)
  selfCheck(self)
  if name == nil then return self end
  check(type(name) == "string", "name must be a string")
  return convert(msg(self, "get", { name = cap(name) }))
end
SceneObject.getFieldValue = SceneObject.get
SceneObject.getFieldColorValue = SceneObject.get
SceneObject.getFieldNumberValue = SceneObject.get
SceneObject.getFieldBooleanValue = SceneObject.get
SceneObject.getFieldEnumValue = SceneObject.get

function SceneObject:set(name, value)
  selfCheck(self)
  check(type(name) == "string", "name must be a string")
  msg(self, "set", { name = cap(name), value = util.toWire(value) })
end
SceneObject.setFieldValue = SceneObject.set
SceneObject.setFieldEnumValue = SceneObject.set

function SceneObject:setFieldColorValue(name, color)
  check(util.isColor(color), "value is not a Color")
  self:set(name, color)
end

function SceneObject:setFieldNumberValue(name, n)
  check(type(n) == "number", "value must be a number")
  self:set(name, n)
end

function SceneObject:setFieldBooleanValue(name, v)
  self:set(name, v and true or false)
end

function SceneObject:getFieldEnumOptions(name)
  check(type(name) == "string", "name must be a string")
  return msg(self, "getFieldOptions", { name = cap(name) })
end

function SceneObject:animateFieldValue(name, value, duration, ease)
  check(type(name) == "string", "name must be a string")
  check(type(value) ~= "table", "Cannot animate objects!")
  return msg(self, "animateFieldValue",
    { name = cap(name), value = util.toWire(value), duration = duration or 1, ease = ease or "linear" })
end

function SceneObject:cancelAnimation(id)
  msg(self, "cancelAnimation", { id = id })
end

function SceneObject:getLayers()
  local layers = self:get("Layers")
  if type(layers) ~= "table" then return {} end
  local out = {}
  for i, l in ipairs(layers) do out[i] = l + 1 end
  return out
end

function SceneObject:setLayers(list)
  check(type(list) == "table", "Layers must be provided as a table")
  self:set("Layers", list)
end

function SceneObject:getLinkItem(name)
  check(type(name) == "string", "name must be a string")
  return util.toObject(util.settled(msg(self, "getLinkItem", { name = cap(name) })),
    function() return require("engine/item") end)
end

function SceneObject:setLinkItem(name, item)
  check(type(name) == "string", "name must be a string")
  check(item == nil or util.isItem(item), "item has to be an object of Item class or nil!")
  msg(self, "setLinkItem", { name = cap(name), item = util.handleOf(item) })
end

function SceneObject:getMaterial() return self:getLinkItem("Material") end

function SceneObject:setMaterial(material)
  check(material == nil or (util.isItem(material) and material._isMaterial == true),
    "material has to be an object of type Material")
  self:setLinkItem("Material", material)
end

-- ---- transforms

local function vecMsg(self, func, x, y, z)
  local v = util.vec3Args(x, y, z)
  check(v ~= nil, "position must be an object of type Vector3")
  rawset(self, "_transform", nil)
  msg(self, func, v)
end

function SceneObject:setPosition(x, y, z) vecMsg(self, "setPosition", x, y, z) end
function SceneObject:translate(x, y, z) vecMsg(self, "translate", x, y, z) end
function SceneObject:rotate(x, y, z) vecMsg(self, "rotate", x, y, z) end
function SceneObject:scale(x, y, z) vecMsg(self, "scale", x, y, z) end

function SceneObject:getTransform(cacheLocal)
  if cacheLocal then
    local cached = rawget(self, "_transform")
    if cached then return cached end
  end
  local t = util.toTransform(msg(self, "getTransform"))
  rawset(self, "_transform", t)
  if t then return t:clone() end
  return nil
end

function SceneObject:setTransform(transform)
  check(util.isTransform(transform), "transform must be an object of type Transform")
  rawset(self, "_transform", transform)
  msg(self, "setTransform", { transform = util.toWire(transform) })
end

function SceneObject:withTransform(func, cacheLocal)
  local t = self:getTransform(cacheLocal)
  if not t then return end
  func(t)
  self:setTransform(t)
end

function SceneObject:getWorldTransform() return util.toTransform(msg(self, "getWorldTransform")) end
function SceneObject:getForward() return util.toVector3(msg(self, "getForward")) end
function SceneObject:getRight() return util.toVector3(msg(self, "getRight")) end
function SceneObject:getUp() return util.toVector3(msg(self, "getUp")) end

function SceneObject:getBounds()
  local b = msg(self, "getBounds")
  if type(b) ~= "table" then return nil end
  return util.Bounds().new(util.toVector3(b.center), util.toVector3(b.size))
end

-- ---- physics

local function needVec(v, what)
  check(util.isVector3(v), what .. " must be an object of type Vector3")
  return { x = v.x, y = v.y, z = v.z }
end
local zero = { x = 0, y = 0, z = 0 }

function SceneObject:setPhysicsPosition(v) msg(self, "setPhysicsPosition", { value = needVec(v, "position") }) end
function SceneObject:setPhysicsRotation(q)
  check(util.isQuaternion(q), "rotation must be an object of type Quaternion")
  msg(self, "setPhysicsRotation", { value = { x = q.x, y = q.y, z = q.z, w = q.w } })
end
function SceneObject:getLinearVelocity()
  return util.toVector3(msg(self, "getLinearVelocity") or zero)
end
function SceneObject:getAngularVelocity()
  return util.toVector3(msg(self, "getAngularVelocity") or zero)
end
function SceneObject:setLinearVelocity(v) msg(self, "setLinearVelocity", { value = needVec(v, "velocity") }) end
function SceneObject:setAngularVelocity(v) msg(self, "setAngularVelocity", { value = needVec(v, "velocity") }) end
for _, name in ipairs({ "applyImpulse", "applyPushImpulse", "applyForce" }) do
  SceneObject[name] = function(self, v, relPos)
    msg(self, name, { value = needVec(v, "value"), relPos = relPos and needVec(relPos, "relPos") or zero })
  end
end
for _, name in ipairs({ "applyCentralImpulse", "applyCentralPushImpulse" }) do
  SceneObject[name] = function(self, v) msg(self, name, { value = needVec(v, "value") }) end
end
function SceneObject:clearForces() msg(self, "clearForces") end

-- ---- tree

function SceneObject:delete()
  msg(self, "delete")
  rawset(self, "_handle", nil)
end

function SceneObject:clone(x, y, z, parent)
  selfCheck(self)
  local pos
  if type(x) == "table" and not isInstance(x) then
    pos, parent = util.vec3Args(x), y
    check(pos ~= nil, "position must be an object of type Vector3")
  elseif x ~= nil then
    pos = util.vec3Args(x, y, z)
    check(pos ~= nil, "position must be three numbers or a Vector3")
  elseif isInstance(y) then
    parent = y
  end
  check(parent == nil or isInstance(parent), "parent has to be an object of type SceneObject")
  return util.promiseOf(msg(self, "clone", { position = pos, parent = util.handleOf(parent) }), fallbackClass)
end

function SceneObject:createFromThis(options, parent, scriptProps)
  check(options == nil or type(options) == "table", "options must be a table")
  check(parent == nil or isInstance(parent), "parent has to be an object of type SceneObject")
  return util.promiseOf(msg(self, "createFromThis",
    { options = util.toWire(options or {}), parent = util.handleOf(parent), scriptProps = util.toWire(scriptProps) }),
    fallbackClass)
end

function SceneObject:moveToParent(parent)
  check(parent == nil or isInstance(parent), "parent has to be an object of type SceneObject")
  msg(self, "moveToParent", { parent = util.handleOf(parent) })
end

function SceneObject:getParent() return toObject(msg(self, "getParent")) end
function SceneObject:getChildren() return util.toObjects(msg(self, "getChildren"), fallbackClass) end

-- ---- activity and tags

function SceneObject:setActive(v) self:set("Active", v and true or false) end
function SceneObject:getActive() return self:get("Active") end
function SceneObject:isEnabled() return msg(self, "isEnabled") == true end
function SceneObject:enable() msg(self, "enable") end
function SceneObject:disable() msg(self, "disable") end

function SceneObject:getTags()
  local tags = self:get("Tags")
  if type(tags) ~= "table" then return {} end
  return tags
end

function SceneObject:hasTag(tag)
  for _, t in ipairs(self:getTags()) do
    if t == tag then return true end
  end
  return false
end

function SceneObject:setTags(list)
  util.tools().validateArrayOfStrings(list)
  self:set("Tags", list)
end

function SceneObject:addTag(tag)
  check(type(tag) == "string", "tag must be a string")
  local tags = self:getTags()
  for _, t in ipairs(tags) do
    if t == tag then return end
  end
  tags[#tags + 1] = tag
  self:set("Tags", tags)
end

function SceneObject:clearTags() self:set("Tags", {}) end

-- ---- snapshots, rebuilding

function SceneObject:takeSnapshot(recursive)
  return msg(self, "takeSnapshot", { recursive = recursive and true or false })
end
function SceneObject:rollbackSnapshot(n) msg(self, "rollbackSnapshot", { id = n }) end
function SceneObject:setAutoRecreate(flag) msg(self, "setAutoRecreate", { value = flag and true or false }) end
function SceneObject:recreate() msg(self, "recreate") end

-- ---- behaviours on the node

function SceneObject:getBehaviours()
  selfCheck(self)
  local nodeId = rawget(self, "_nodeId")
  check(nodeId ~= nil, "This scene object does not have a node Id. Cannot get its behaviours.")
  return require("engine/behaviour").getByNodeId(nodeId)
end
SceneObject.getEntities = SceneObject.getBehaviours

function SceneObject:getBehaviourByScriptName(name)
  selfCheck(self)
  local nodeId = rawget(self, "_nodeId")
  check(nodeId ~= nil, "This scene object does not have a node Id. Cannot get its behaviours.")
  return require("engine/behaviour").getByNodeIdAndScriptName(nodeId, name)
end
SceneObject.getEntityByScriptName = SceneObject.getBehaviourByScriptName
SceneObject.behaviour = SceneObject.getBehaviourByScriptName
SceneObject.entity = SceneObject.getBehaviourByScriptName

return SceneObject
