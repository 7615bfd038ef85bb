-- SgVehicle: a physics vehicle.
local SceneObject = require("engine/sceneobject")
local util = require("engine/_sceneutil")

local SgVehicle = SceneObject._defineType("SgVehicle", "sgvehicle", { receiveShadow = false, castShadow = false })

function SgVehicle:getSpeed()
  local v = self:_send("getSpeed")
  if type(v) ~= "number" then return 0 end
  return v
end

-- `wheels` is a list of {index, value}.
local function wheelList(wheels)
  util.check(type(wheels) == "table", "wheels must be a list of {index, value}")
  local out = {}
  for i, w in ipairs(wheels) do
    util.check(type(w) == "table" and type(w.index) == "number" and type(w.value) == "number",
      "wheels must be a list of {index, value}")
    out[i] = { index = w.index, value = w.value }
  end
  return out
end

function SgVehicle:setSteering(wheels) self:_send("setSteering", { wheels = wheelList(wheels) }) end
function SgVehicle:setBrakes(wheels) self:_send("setBrakes", { wheels = wheelList(wheels) }) end
function SgVehicle:setAcceleration(wheels) self:_send("setAcceleration", { wheels = wheelList(wheels) }) end

return SgVehicle
