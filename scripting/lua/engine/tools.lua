-- Small helpers put into every script's reach: dump, inspect, toType.

local tools = {}

local function keyText(k)
  if type(k) == "string" then
    return '"' .. k .. '"'
  end
  return tostring(k)
end

-- Numbers first (ascending), then everything else by its text, so that a
-- dump reads the same every time.
local function sortedKeys(t)
  local keys = {}
  for k in pairs(t) do
    keys[#keys + 1] = k
  end
  table.sort(keys, function(a, b)
    local ta, tb = type(a) == "number", type(b) == "number"
    if ta ~= tb then
      return ta
    end
    if ta then
      return a < b
    end
    return tostring(a) < tostring(b)
  end)
  return keys
end

local function dumpValue(o, format, maxLevel, level, path)
  if type(o) ~= "table" then
    return tostring(o)
  end
  -- Beyond the depth limit, and for a table that contains itself, stop.
  if level >= maxLevel or path[o] then
    return "{...}"
  end
  path[o] = true
  local nl = format and "\n" or ""
  local indent = format and string.rep("  ", level + 1) or ""
  local parts = { "{", nl }
  for _, k in ipairs(sortedKeys(o)) do
    parts[#parts + 1] = indent .. "[" .. keyText(k) .. "] = "
      .. dumpValue(o[k], format, maxLevel, level + 1, path) .. "," .. nl
  end
  parts[#parts + 1] = (format and string.rep("  ", level) or "") .. "}"
  path[o] = nil
  return table.concat(parts)
end

function tools.dump(obj, format, maxLevel)
  return dumpValue(obj, format and true or false, tonumber(maxLevel) or 9999, 0, {})
end

function tools.printDump(...)
  print(tools.dump(...))
end

-- Plain data for the log: functions and other engine-less values become
-- their text, a table met again on its own path becomes "[cycle]".
local function toPlain(v, path)
  local t = type(v)
  if t == "string" or t == "number" or t == "boolean" or t == "nil" then
    return v
  end
  if t ~= "table" then
    return tostring(v)
  end
  if path[v] then
    return "[cycle]"
  end
  path[v] = true
  local out = {}
  for k, val in pairs(v) do
    local key = k
    if type(k) ~= "string" and type(k) ~= "number" then
      key = tostring(k)
    end
    out[key] = toPlain(val, path)
  end
  path[v] = nil
  return out
end

function tools.inspect(obj)
  local internal = require("engine/_internal")
  internal.sendMessage("tools.inspect", toPlain(obj, {}))
end

function tools.isValueInTable(list, value)
  if type(list) ~= "table" then
    return false
  end
  for _, v in pairs(list) do
    if v == value then
      return true
    end
  end
  return false
end

function tools.validateArrayOfStrings(list)
  if type(list) ~= "table" then
    error("Expected an array (table) of strings, got " .. type(list), 2)
  end
  for i, v in ipairs(list) do
    if type(v) ~= "string" then
      error("Element at index " .. i .. " is not a string (got " .. type(v) .. ")", 2)
    end
  end
  return true
end

local function comp(v, key, index, default)
  if type(v) ~= "table" then
    return default
  end
  local c = v[key]
  if c == nil then
    c = v[index]
  end
  if type(c) ~= "number" then
    return default
  end
  return c
end

local function mod(name)
  local m = require(name)
  if type(m) ~= "table" then
    error("toType(): module " .. name .. " is not available", 3)
  end
  return m
end

local converters = {
  Float = function(v) return tonumber(v) end,
  Integer = function(v) return tonumber(v) end,
  String = function(v)
    if v == nil then
      return nil
    end
    return tostring(v)
  end,
  Vector2d = function(v)
    return mod("engine/math/vector2").new(comp(v, "x", 1, 0), comp(v, "y", 2, 0))
  end,
  Vector3d = function(v)
    return mod("engine/math/vector3").new(comp(v, "x", 1, 0), comp(v, "y", 2, 0), comp(v, "z", 3, 0))
  end,
  Vector4d = function(v)
    return mod("engine/math/vector4").new(comp(v, "x", 1, 0), comp(v, "y", 2, 0), comp(v, "z", 3, 0), comp(v, "w", 4, 0))
  end,
  Quaternion = function(v)
    return mod("engine/math/quaternion").new(comp(v, "x", 1, 0), comp(v, "y", 2, 0), comp(v, "z", 3, 0), comp(v, "w", 4, 0))
  end,
  Transform = function(v)
    return mod("engine/math/transform").fromData(v)
  end,
  Color = function(v)
    return mod("engine/data/color").new(comp(v, "r", 1, 0), comp(v, "g", 2, 0), comp(v, "b", 3, 0), comp(v, "a", 4, 1))
  end,
  Boolean = function(v)
    return v == true or v == 1 or v == "true"
  end,
  Item = function(v)
    return require("engine/handle").createObject(v)
  end,
}

-- An engine field value in its Lua form, by the field's type name.
function tools.toType(value, typeName)
  local convert = converters[typeName]
  if convert == nil then
    return value
  end
  return convert(value)
end

_G.dump = tools.dump
_G.printDump = tools.printDump
_G.inspect = tools.inspect
_G.toType = tools.toType

return tools
