-- Position, rotation and scale of a node, as the engine sends and expects them.
local setmetatable = rawget(_G, 'Class') and Class.__setmetatable or setmetatable
local Vector3 = require('engine/math/vector3')
local Quaternion = require('engine/math/quaternion')
local type = type
local v3new, qnew = Vector3.new, Quaternion.new

local Transform = {}
local methods = {_type = 'Transform', _isTransform = true}
local mt = {__index = methods}
Transform.metatable = mt

local function isA(v, flag) return type(v) == 'table' and v[flag] == true end

function Transform.new(position, rotation, scale, extra)
  if position == Transform then position, rotation, scale = rotation, scale, extra end
  return setmetatable({
    position = isA(position, '_isVector3') and position:clone() or v3new(0, 0, 0),
    rotation = isA(rotation, '_isQuaternion') and rotation:clone() or qnew(0, 0, 0, 1),
    scale = isA(scale, '_isVector3') and scale:clone() or v3new(1, 1, 1),
  }, mt)
end

function Transform.fromData(t)
  if t == nil then return nil end
  local s = t.scale
  return setmetatable({
    position = Vector3.fromData(t.position) or v3new(0, 0, 0),
    rotation = Quaternion.fromData(t.rotation) or qnew(0, 0, 0, 1),
    scale = s and v3new(s.x or 1, s.y or 1, s.z or 1) or v3new(1, 1, 1),
  }, mt)
end

function Transform.fromJson(text)
  local data = require('engine/json').decode(text)
  if type(data) ~= 'table' then error('Transform.fromJson: not a JSON object', 2) end
  return Transform.fromData(data)
end

function methods:toData()
  return {position = self.position:toData(), rotation = self.rotation:toData(), scale = self.scale:toData()}
end

function methods:clone() return Transform.new(self.position, self.rotation, self.scale) end

local function xyz(x, y, z)
  if type(x) == 'table' then return x.x, x.y, x.z end
  return x or 0, y or 0, z or 0
end

function methods:moveTo(x, y, z)
  self.position:set(xyz(x, y, z))
  return self
end

function methods:moveBy(x, y, z)
  local dx, dy, dz = xyz(x, y, z)
  local p = self.position
  p.x = p.x + dx; p.y = p.y + dy; p.z = p.z + dz
  return self
end

function methods:lookAt(x, y, z, up)
  local target
  if type(x) == 'table' then target, up = v3new(x.x, x.y, x.z), y
  else target = v3new(x, y, z) end
  if up ~= nil and not isA(up, '_isVector3') then error('Transform.lookAt: up must be a Vector3 or nil', 2) end
  self.rotation = Quaternion.lookRotation(target - self.position, up)
  return self
end

function methods:rotateTo(x, y, z)
  self.rotation = Quaternion.fromEuler(xyz(x, y, z))
  return self
end

function methods:rotateBy(x, y, z)
  self.rotation = self.rotation * Quaternion.fromEuler(xyz(x, y, z))
  return self
end

mt.__tostring = function(t)
  return '[' .. tostring(t.position) .. ', ' .. tostring(t.rotation) .. ', ' .. tostring(t.scale) .. ']'
end

return setmetatable(Transform, {
  __call = function(_, p, r, s) return Transform.new(p, r, s) end,
})
