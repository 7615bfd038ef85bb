-- One variable set of the game: set:get("points") or set.points.

local Class = require("engine/class")

local VariableSet = Class.new()

local function variables()
  return require("engine/variables")
end

function VariableSet:__new(setName)
  if type(setName) ~= "string" then
    error("VariableSet needs a set name", 3)
  end
  rawset(self, "_set", setName)
end

function VariableSet:getName()
  return rawget(self, "_set")
end

function VariableSet:get(name)
  return variables().get(rawget(self, "_set"), name)
end

function VariableSet:set(name, value)
  return variables().set(rawget(self, "_set"), name, value)
end

function VariableSet:reset(name)
  return variables().reset(rawget(self, "_set"), name)
end

function VariableSet:add(name, change)
  return variables().add(rawget(self, "_set"), name, change)
end

function VariableSet:__customIndex(key)
  if type(key) == "string" and key:sub(1, 1) ~= "_" then
    return variables().get(rawget(self, "_set"), key)
  end
  return nil
end

function VariableSet:__customNewIndex(key, value)
  if type(key) == "string" and key:sub(1, 1) ~= "_" then
    variables().set(rawget(self, "_set"), key, value)
  else
    rawset(self, key, value)
  end
end

return VariableSet
