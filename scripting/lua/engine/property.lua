-- Script properties: the public fields a script declares, shown in the
-- editor and injected by the engine when an instance is made.

local Class = require("engine/class")

local Property = Class.new()

Property.String = "string"
Property.Number = "number"
Property.Bool = "bool"
Property.Boolean = "bool"
Property.Node = "node"
Property.Separator = "separator"
Property.Datatypes = { "string", "number", "bool", "node", "separator" }

local valid = {}
for _, d in ipairs(Property.Datatypes) do
  valid[d] = true
end

function Property:__new(datatype, value, order, options)
  if not valid[datatype] then
    error("Invalid datatype for property: " .. tostring(datatype), 3)
  end
  self._isProperty = true
  self._type = "Property"
  self.datatype = datatype
  self.value = value
  self.order = order or 0
  if type(options) == "string" then
    self.info = options
  elseif type(options) == "table" then
    self.info = options.info
    self.minValue = options.minValue
    self.maxValue = options.maxValue
    self.conditions = options.conditions
  end
end

function Property:get()
  return self.value
end

function Property:set(value)
  self.value = value
end

-- The node id behind a node property's value: a scene object or an id text.
local function nodeIdOf(value)
  if type(value) == "string" then
    return value
  end
  if type(value) == "table" then
    local id = rawget(value, "_nodeId") or rawget(value, "nodeId")
    if id == nil and type(value.getId) == "function" then
      id = value:getId()
    end
    return id
  end
  return nil
end

function Property:behaviour(scriptName)
  if self.datatype ~= "node" or self.value == nil then
    return nil
  end
  local nodeId = nodeIdOf(self.value)
  if nodeId == nil then
    return nil
  end
  local Behaviour = require("engine/behaviour")
  return Behaviour.getByNodeIdAndScriptName(nodeId, scriptName)
end

-- Older name of behaviour().
function Property:entity(scriptName)
  return self:behaviour(scriptName)
end

_G.Property = Property
return Property
