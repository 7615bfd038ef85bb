-- Two-component vector value.
local setmetatable = rawget(_G, 'Class') and Class.__setmetatable or setmetatable
local sqrt, acos, type = math.sqrt, math.acos, type

local Vector2 = {}
local methods = {_type = 'Vector2', _isVector2 = true}
-- floats print without a trailing '.0', like the numbers of other languages
local function num(n)
  if math.type(n) == 'float' then return string.format('%.14g', n) end
  return tostring(n)
end
local mt = {__index = methods}
Vector2.metatable = mt

local function new(x, y)
  return setmetatable({x = x or 0, y = y or 0}, mt)
end
-- Vector2:new(...) works too
function Vector2.new(x, y, z)
  if x == Vector2 then return new(y, z) end
  return new(x, y)
end

function Vector2.fromData(t)
  if t == nil then return nil end
  return new(t.x, t.y)
end

function methods:set(x, y) self.x = x or 0; self.y = y or 0; return self end
function methods:get() return self.x, self.y end
function methods:toData() return {x = self.x, y = self.y} end
function methods:clone() return new(self.x, self.y) end
function methods:magnitude() local x, y = self.x, self.y; return sqrt(x * x + y * y) end
function methods:sqrMagnitude() local x, y = self.x, self.y; return x * x + y * y end

function methods:normalize()
  local x, y = self.x, self.y
  local len = sqrt(x * x + y * y)
  if len > 1e-5 and len ~= 1 then self.x = x / len; self.y = y / len end
  return self
end
function methods:normalized() return new(self.x, self.y):normalize() end

local function dot(a, b) return a.x * b.x + a.y * b.y end
Vector2.dot = dot
methods.dot = dot
function Vector2.cross(a, b) return a.x * b.y - a.y * b.x end
methods.cross = Vector2.cross

function Vector2.angle(a, b)
  local d = sqrt(dot(a, a) * dot(b, b))
  if d < 1e-10 then return 0 end
  local c = dot(a, b) / d
  if c > 1 then c = 1 elseif c < -1 then c = -1 end
  return acos(c) * 180 / math.pi
end
methods.angle = Vector2.angle

function Vector2.distance(a, b)
  local dx, dy = a.x - b.x, a.y - b.y
  return sqrt(dx * dx + dy * dy)
end

function Vector2.lerp(a, b, t)
  if t < 0 then t = 0 elseif t > 1 then t = 1 end
  return new(a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t)
end

function methods:add(w) self.x = self.x + w.x; self.y = self.y + w.y; return self end
function methods:sub(w) self.x = self.x - w.x; self.y = self.y - w.y; return self end
function methods:mul(n) self.x = self.x * n; self.y = self.y * n; return self end
function methods:div(n) self.x = self.x / n; self.y = self.y / n; return self end

mt.__add = function(a, b) return new(a.x + b.x, a.y + b.y) end
mt.__sub = function(a, b) return new(a.x - b.x, a.y - b.y) end
mt.__unm = function(a) return new(-a.x, -a.y) end
mt.__mul = function(a, b)
  if type(a) == 'number' then return new(a * b.x, a * b.y) end
  if type(b) == 'number' then return new(a.x * b, a.y * b) end
  error('Vector2 can only be multiplied by a number', 2)
end
mt.__div = function(a, b)
  if type(b) ~= 'number' then error('Vector2 can only be divided by a number', 2) end
  return new(a.x / b, a.y / b)
end
mt.__eq = function(a, b)
  if not (b._isVector2 and a._isVector2) then return false end
  local dx, dy = a.x - b.x, a.y - b.y
  return dx * dx + dy * dy < 1e-10
end
mt.__tostring = function(v) return '[' .. num(v.x) .. ',' .. num(v.y) .. ']' end

for k, f in pairs(methods) do if Vector2[k] == nil and type(f) == 'function' then Vector2[k] = f end end
for k, f in pairs(Vector2) do if methods[k] == nil and type(f) == 'function' then methods[k] = f end end

local constants = {
  up = function() return new(0, 1) end,
  down = function() return new(0, -1) end,
  right = function() return new(1, 0) end,
  left = function() return new(-1, 0) end,
  zero = function() return new(0, 0) end,
  one = function() return new(1, 1) end,
}
return setmetatable(Vector2, {
  __index = function(_, k) local f = constants[k]; if f then return f() end end,
  __call = function(_, x, y) return new(x, y) end,
})
