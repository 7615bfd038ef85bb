-- Four-component vector value.
local setmetatable = rawget(_G, 'Class') and Class.__setmetatable or setmetatable
local sqrt, type = math.sqrt, type

local Vector4 = {}
local methods = {_type = 'Vector4', _isVector4 = true}
-- floats print without a trailing '.0', like the numbers of other languages
local function num(n)
  if math.type(n) == 'float' then return string.format('%.14g', n) end
  return tostring(n)
end
local mt = {__index = methods}
Vector4.metatable = mt

local function new(x, y, z, w)
  return setmetatable({x = x or 0, y = y or 0, z = z or 0, w = w or 0}, mt)
end
-- Vector4:new(...) works too
function Vector4.new(x, y, z, w, v)
  if x == Vector4 then return new(y, z, w, v) end
  return new(x, y, z, w)
end

function Vector4.fromData(t)
  if t == nil then return nil end
  return new(t.x, t.y, t.z, t.w)
end

function methods:set(x, y, z, w) self.x = x or 0; self.y = y or 0; self.z = z or 0; self.w = w or 0; return self end
function methods:get() return self.x, self.y, self.z, self.w end
function methods:toData() return {x = self.x, y = self.y, z = self.z, w = self.w} end
function methods:clone() return new(self.x, self.y, self.z, self.w) end

local function dot(a, b) return a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w end
Vector4.dot = dot

function methods:magnitude() return sqrt(dot(self, self)) end
function methods:sqrMagnitude() return dot(self, self) end

function Vector4.distance(a, b)
  local dx, dy, dz, dw = a.x - b.x, a.y - b.y, a.z - b.z, a.w - b.w
  return sqrt(dx * dx + dy * dy + dz * dz + dw * dw)
end

function Vector4.lerp(a, b, t)
  if t < 0 then t = 0 elseif t > 1 then t = 1 end
  return new(a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t, a.z + (b.z - a.z) * t, a.w + (b.w - a.w) * t)
end

function Vector4.moveTowards(cur, target, maxDelta)
  local dx, dy, dz, dw = target.x - cur.x, target.y - cur.y, target.z - cur.z, target.w - cur.w
  local d = sqrt(dx * dx + dy * dy + dz * dz + dw * dw)
  if d <= maxDelta or d < 1e-10 then return new(target.x, target.y, target.z, target.w) end
  local f = maxDelta / d
  return new(cur.x + dx * f, cur.y + dy * f, cur.z + dz * f, cur.w + dw * f)
end

function methods:scale(s)
  self.x = self.x * s.x; self.y = self.y * s.y; self.z = self.z * s.z; self.w = self.w * s.w
  return self
end
function Vector4.scaled(a, b) return new(a.x * b.x, a.y * b.y, a.z * b.z, a.w * b.w) end

function methods:normalize()
  local len = sqrt(dot(self, self))
  if len > 1e-5 and len ~= 1 then
    self.x = self.x / len; self.y = self.y / len; self.z = self.z / len; self.w = self.w / len
  end
  return self
end
function methods:normalized() return new(self.x, self.y, self.z, self.w):normalize() end

function Vector4.project(a, b)
  local bb = dot(b, b)
  if bb < 1e-10 then return new(0, 0, 0, 0) end
  local f = dot(a, b) / bb
  return new(b.x * f, b.y * f, b.z * f, b.w * f)
end

function Vector4.max(a, b)
  return new(a.x > b.x and a.x or b.x, a.y > b.y and a.y or b.y, a.z > b.z and a.z or b.z, a.w > b.w and a.w or b.w)
end
function Vector4.min(a, b)
  return new(a.x < b.x and a.x or b.x, a.y < b.y and a.y or b.y, a.z < b.z and a.z or b.z, a.w < b.w and a.w or b.w)
end

function methods:add(v) self.x = self.x + v.x; self.y = self.y + v.y; self.z = self.z + v.z; self.w = self.w + v.w; return self end
function methods:sub(v) self.x = self.x - v.x; self.y = self.y - v.y; self.z = self.z - v.z; self.w = self.w - v.w; return self end
function methods:mul(n) self.x = self.x * n; self.y = self.y * n; self.z = self.z * n; self.w = self.w * n; return self end
function methods:div(n) self.x = self.x / n; self.y = self.y / n; self.z = self.z / n; self.w = self.w / n; return self end

mt.__add = function(a, b) return new(a.x + b.x, a.y + b.y, a.z + b.z, a.w + b.w) end
mt.__sub = function(a, b) return new(a.x - b.x, a.y - b.y, a.z - b.z, a.w - b.w) end
mt.__unm = function(a) return new(-a.x, -a.y, -a.z, -a.w) end
mt.__mul = function(a, b)
  if type(b) == 'number' then return new(a.x * b, a.y * b, a.z * b, a.w * b) end
  if type(a) == 'number' then return new(a * b.x, a * b.y, a * b.z, a * b.w) end
  error('Vector4 can only be multiplied by a number', 2)
end
mt.__div = function(a, b)
  if type(b) ~= 'number' then error('Vector4 can only be divided by a number', 2) end
  return new(a.x / b, a.y / b, a.z / b, a.w / b)
end
mt.__eq = function(a, b)
  if not (a._isVector4 and b._isVector4) then return false end
  local dx, dy, dz, dw = a.x - b.x, a.y - b.y, a.z - b.z, a.w - b.w
  return dx * dx + dy * dy + dz * dz + dw * dw < 1e-10
end
mt.__tostring = function(v) return '[' .. num(v.x) .. ',' .. num(v.y) .. ',' .. num(v.z) .. ',' .. num(v.w) .. ']' end

for k, f in pairs(methods) do if Vector4[k] == nil and type(f) == 'function' then Vector4[k] = f end end
for k, f in pairs(Vector4) do if methods[k] == nil and type(f) == 'function' then methods[k] = f end end

local constants = {
  zero = function() return new(0, 0, 0, 0) end,
  one = function() return new(1, 1, 1, 1) end,
}
return setmetatable(Vector4, {
  __index = function(_, k) local f = constants[k]; if f then return f() end end,
  __call = function(_, x, y, z, w) return new(x, y, z, w) end,
})
