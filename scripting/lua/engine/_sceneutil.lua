-- Helpers shared by the scene object and item modules: argument checks,
-- turning Lua values into their wire form and engine answers back into
-- objects, and dot-or-colon call handling for static functions.
local _internal = require("engine/_internal")

local util = {}

local function lazy(name)
  local mod
  return function()
    if mod == nil then mod = require(name) end
    return mod
  end
end
util.Vector2 = lazy("engine/math/vector2")
util.Vector3 = lazy("engine/math/vector3")
util.Quaternion = lazy("engine/math/quaternion")
util.Transform = lazy("engine/math/transform")
util.Bounds = lazy("engine/math/bounds")
util.Matrix = lazy("engine/math/matrix")
util.Color = lazy("engine/data/color")
util.Promise = lazy("engine/promise")
util.tools = lazy("engine/tools")

function util.send(target, payload, buffers)
  return _internal.sendMessage(target, payload, buffers)
end

-- Raises `message` with a stack trace when `cond` is false.
function util.check(cond, message)
  if __assertTrace then return __assertTrace(cond, message) end
  if not cond then error(message, 3) end
  return cond
end

-- Field names repeat every frame: each is capitalised once.
local capitalized = {}
function util.capitalize(name)
  if type(name) ~= "string" or name == "" then return name end
  local c = capitalized[name]
  if c == nil then
    c = name:sub(1, 1):upper() .. name:sub(2)
    capitalized[name] = c
  end
  return c
end

function util.isVector3(v)
  return type(v) == "table" and type(rawget(v, "x")) == "number" and type(rawget(v, "y")) == "number" and
      type(rawget(v, "z")) == "number" and rawget(v, "w") == nil
end

function util.isQuaternion(v)
  return type(v) == "table" and type(rawget(v, "x")) == "number" and type(rawget(v, "w")) == "number"
end

function util.isTransform(v)
  return type(v) == "table" and (v._type == "Transform" or
      (type(rawget(v, "position")) == "table" and type(rawget(v, "rotation")) == "table" and
      type(rawget(v, "scale")) == "table"))
end

function util.isColor(v)
  return type(v) == "table" and type(rawget(v, "r")) == "number" and type(rawget(v, "g")) == "number" and
      type(rawget(v, "b")) == "number"
end

-- An engine object of ours (scene object or item): a raw handle number.
function util.handleOf(v)
  if type(v) ~= "table" then return nil end
  local h = rawget(v, "_handle")
  if type(h) == "number" then return h end
  return nil
end

-- Instances (not class tables, which carry `metatable`) of the scene
-- object and item classes; a deleted object (handle cleared) still is one.
local function instanceOf(v, flag)
  return type(v) == "table" and getmetatable(v) ~= nil and rawget(v, "metatable") == nil and v[flag] == true
end

function util.isSceneObject(v) return instanceOf(v, "_isSceneObject") end
function util.isItem(v) return instanceOf(v, "_isItem") end

-- Plain data for the engine: objects become {_handle}, math values their data form.
function util.toWire(v, depth)
  if type(v) ~= "table" then return v end
  depth = (depth or 0) + 1
  if depth > 32 then return nil end
  local h = util.handleOf(v)
  if h then return { _handle = h } end
  if getmetatable(v) ~= nil and type(v.toData) == "function" then return v:toData() end
  local out = {}
  for k, val in pairs(v) do
    if type(val) ~= "function" then out[k] = util.toWire(val, depth) end
  end
  return out
end

-- An engine handle record made into a Lua object; a type without a class of
-- its own becomes an object of the base class given.
function util.toObject(h, fallback)
  if util.handleOf(h) then return h end  -- already made into an object
  if type(h) ~= "table" or h._isHandle ~= true then return nil end
  local ok, cls = false, nil
  -- Only plain module names: a type like "background shader" has no class.
  if tostring(h.type):match("^[%w_]+$") and tostring(h.basetype):match("^[%w_]+$") then
    ok, cls = pcall(require, "engine/" .. tostring(h.basetype) .. "s/" .. tostring(h.type))
  end
  if not ok or type(cls) ~= "table" or type(cls.new) ~= "function" then
    cls = fallback and fallback() or nil
    if not cls then return nil end
  end
  return cls.new(h.id, h.nodeId)
end

function util.toObjects(list, fallback)
  local out = {}
  if type(list) ~= "table" then return out end
  for _, h in ipairs(list) do
    local o = util.toObject(h, fallback)
    if o then out[#out + 1] = o end
  end
  return out
end

-- An engine answer that is a promise handle becomes a Promise; nothing
-- (an engine-side refusal) becomes a promise of nil.
-- Objects of types without a class of their own come as `fallback` objects.
function util.promiseOf(answer, fallback)
  local Promise = util.Promise()
  if type(answer) ~= "string" then return Promise.new(function(resolve) resolve(nil) end) end
  return Promise.new(answer):next(function(v)
    if type(v) == "table" and v._isHandle == true then return util.toObject(v, fallback) end
    return v
  end)
end

-- An answer the engine gave as a promise (a handle text) awaited; any other
-- answer as it is.
function util.settled(answer)
  if type(answer) == "string" then return util.Promise().new(answer):await() end
  return answer
end

-- A vector from three numbers or from a Vector3 (nil when neither).
function util.vec3Args(x, y, z)
  if type(x) == "table" then
    if util.isVector3(x) then return { x = x.x, y = x.y, z = x.z } end
    return nil
  end
  if type(x) == "number" and type(y) == "number" and type(z) == "number" then
    return { x = x, y = y, z = z }
  end
  return nil
end

function util.toVector3(t)
  if type(t) ~= "table" then return nil end
  return util.Vector3().new(t.x or 0, t.y or 0, t.z or 0)
end

function util.toVector2(t)
  if type(t) ~= "table" then return nil end
  return util.Vector2().new(t.x or 0, t.y or 0)
end

function util.toTransform(t)
  if type(t) ~= "table" then return nil end
  return util.Transform().fromData(t)
end

-- Option defaults under the given options (keys compared without regard
-- to the case of their first letter).
function util.mergeDefaults(defaults, options)
  local out, seen = {}, {}
  if type(options) == "table" then
    for k, v in pairs(options) do
      out[k] = v
      if type(k) == "string" then seen[util.capitalize(k)] = true end
    end
  end
  for k, v in pairs(defaults or {}) do
    if not seen[util.capitalize(k)] then
      if type(v) == "function" then v = v() end
      out[k] = v
    end
  end
  return out
end

return util
