-- Base class of the Lua objects that stand for engine objects; all they
-- carry is the engine's handle number.

local Class = require("engine/class")

local Object = Class.new()
-- Class members, so that every derived class answers them (a derived
-- class may give its own _type).
Object._type = "Object"
Object._isObject = true

function Object:__new(handle)
  if type(handle) ~= "number" then
    error("handle must be a number", 3)
  end
  self._handle = handle
end

function Object:getHandle()
  return rawget(self, "_handle")
end

-- Same engine object: both nil, or the same handle number. `==` stays
-- identity because the class system installs no operators.
function Object.equals(a, b)
  if a == nil or b == nil then
    return a == nil and b == nil
  end
  if type(a) ~= "table" or type(b) ~= "table" then
    return false
  end
  return a._handle ~= nil and a._handle == b._handle
end

return Object
