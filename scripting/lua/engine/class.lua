-- The class system every script and engine module builds on.
-- Instances share their class's metatable; lookups walk the class chain
-- (property, member, __customIndex, then parent) so that a property always
-- shadows a member of the same name further up.

local rawSetmetatable = setmetatable
local rawget, rawset, type, pairs = rawget, rawset, type, pairs
local select, unpack = select, table.unpack

local Class = {}

-- The real setmetatable stays reachable for library code only.
Class.__setmetatable = rawSetmetatable

-- Bumped whenever a class gains a member or a behaviour gains a function
-- field, so that caches of method lookups (frame hooks) know to rebuild.
Class._version = 0

local function classLookup(cls, self, key)
  while cls do
    local props = rawget(cls, "properties")
    if props then
      local p = rawget(props, key)
      if p ~= nil then
        return p.value
      end
    end
    local v = rawget(cls, key)
    if v ~= nil then
      return v
    end
    local custom = rawget(cls, "__customIndex")
    if custom then
      return custom(self, key)
    end
    cls = rawget(cls, "__super")
  end
  return nil
end

local function classAssign(cls, self, key, value)
  local props = rawget(cls, "properties")
  if props then
    local p = rawget(props, key)
    if p ~= nil then
      p.value = value
      return
    end
  end
  -- A behaviour that gains a function field may gain a frame hook.
  if type(value) == "function" and rawget(self, "_isBehaviour") then
    Class._version = Class._version + 1
  end
  -- Only the class's own properties take the value: a parent's properties
  -- may be shared by several script classes, so writing them would leak
  -- one instance's value into others.
  local c = cls
  while c do
    local custom = rawget(c, "__customNewIndex")
    if custom then
      custom(self, key, value)
      return
    end
    c = rawget(c, "__super")
  end
  rawset(self, key, value)
end

local function classMemberAdded(cls, key, value)
  rawset(cls, key, value)
  Class._version = Class._version + 1
end

local function findInChain(cls, key)
  while cls do
    local v = rawget(cls, key)
    if v ~= nil then
      return v
    end
    cls = rawget(cls, "__super")
  end
  return nil
end

function Class.new(a, b)
  -- Class.new(super) and Class:new(super) are both allowed.
  local super = a
  if a == Class then
    super = b
  end
  if super ~= nil and type(super) ~= "table" then
    error("Class.new(): the parent class must be a table", 2)
  end

  local cls = {}
  cls.__super = super
  cls.properties = {}
  cls.metatable = {
    __index = function(self, key)
      return classLookup(cls, self, key)
    end,
    __newindex = function(self, key, value)
      classAssign(cls, self, key, value)
    end,
  }
  -- Statics of the parent (Behaviour.getByNodeId and the like) stay
  -- reachable through the derived class; new members bump the version.
  rawSetmetatable(cls, { __index = super, __newindex = classMemberAdded })

  function cls.new(...)
    local n = select("#", ...)
    local first = ...
    local obj = rawSetmetatable({}, cls.metatable)
    local ctor = findInChain(cls, "__new")
    if ctor then
      if n > 0 and first == cls then
        ctor(obj, select(2, ...))
      else
        ctor(obj, ...)
      end
    end
    return obj
  end

  function cls.getClass()
    return cls
  end

  function cls.addProperty(self, name, datatype, defaultValue, options)
    -- Both MyClass:addProperty(...) and instance:addProperty(...) land on
    -- the class that defines this function.
    local props = rawget(cls, "properties")
    if rawget(props, name) ~= nil then
      error("A property with the name '" .. tostring(name) .. "' already exists!", 2)
    end
    local Property = require("engine/property")
    local prop = Property.new(datatype, defaultValue, tableLength(props), options)
    rawset(props, name, prop)
    Class._version = Class._version + 1
    return prop
  end

  return cls
end

-- The parent class of a class (nil for a root class).
function Class.getSuper(cls)
  return rawget(cls, "__super")
end

-- True when obj was made by cls or a class derived from it.
function Class.isInstanceOf(obj, cls)
  if type(obj) ~= "table" then
    return false
  end
  local getClass = obj.getClass
  if type(getClass) ~= "function" then
    return false
  end
  local c = getClass(obj)
  while c do
    if c == cls then
      return true
    end
    c = rawget(c, "__super")
  end
  return false
end

-- Number of entries of any table (# counts only the sequence part).
function tableLength(t)
  local n = 0
  for _ in pairs(t) do
    n = n + 1
  end
  return n
end

_G.Class = Class
_G.setmetatable = function()
  error("Do not use setmetatable. Use Class.new() instead!", 2)
end

return Class
