-- The game's variables, held by the engine in sets keyed "{set}#{name}".
-- `variables.points` (any name not starting with "_") is the VariableSet
-- of that name.

local Class = require("engine/class")
local internal = require("engine/_internal")

local variables = {}

local function check(set, name)
  if type(set) ~= "string" or type(name) ~= "string" then
    error("variables: set and name must be strings", 3)
  end
end

function variables.get(set, name)
  check(set, name)
  return internal.sendMessage("variables.get", { set = set, name = name })
end

function variables.set(set, name, value)
  check(set, name)
  return internal.sendMessage("variables.set", { set = set, name = name, value = value })
end

-- Back to the initial value; answers it.
function variables.reset(set, name)
  check(set, name)
  return internal.sendMessage("variables.reset", { set = set, name = name })
end

-- Adds `change` (Integer and Float variables only); answers the new value.
function variables.add(set, name, change)
  check(set, name)
  if type(change) ~= "number" then
    error("variables.add(): change must be a number", 2)
  end
  return internal.sendMessage("variables.add", { set = set, name = name, change = change })
end

function variables.getSet(a, b)
  -- variables.getSet(name) and variables:getSet(name)
  local setName = a
  if a == variables then
    setName = b
  end
  local VariableSet = require("engine/variableset")
  return VariableSet.new(setName)
end

Class.__setmetatable(variables, {
  __index = function(_, key)
    if type(key) == "string" and key:sub(1, 1) ~= "_" then
      return variables.getSet(key)
    end
    return nil
  end,
})

return variables
