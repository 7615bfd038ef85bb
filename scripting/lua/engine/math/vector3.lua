-- Three-component vector value; the engine's forward direction is -Z.
local setmetatable = rawget(_G, 'Class') and Class.__setmetatable or setmetatable
local Vector2 = require('engine/math/vector2')
local sqrt, acos, sin, cos, tan, abs, type = math.sqrt, math.acos, math.sin, math.cos, math.tan, math.abs, type
local RAD2DEG = 180 / math.pi

local Vector3 = {}
local methods = {_type = 'Vector3', _isVector3 = true}
-- floats print without a trailing '.0', like the numbers of other languages
local function num(n)
  if math.type(n) == 'float' then return string.format('%.14g', n) end
  return tostring(n)
end
local mt = {__index = methods}
Vector3.metatable = mt

local function new(x, y, z)
  return setmetatable({x = x or 0, y = y or 0, z = z or 0}, mt)
end
-- Vector3:new(...) works too
function Vector3.new(x, y, z, w)
  if x == Vector3 then return new(y, z, w) end
  return new(x, y, z)
end
local v2new = Vector2.new

function Vector3.fromData(t)
  if t == nil then return nil end
  return new(t.x, t.y, t.z)
end

function methods:set(x, y, z) self.x = x or 0; self.y = y or 0; self.z = z or 0; return self end
function methods:get() return self.x, self.y, self.z end
function methods:toData() return {x = self.x, y = self.y, z = self.z} end
function methods:clone() return new(self.x, self.y, self.z) end

local function dot(a, b) return a.x * b.x + a.y * b.y + a.z * b.z end
Vector3.dot = dot
local function cross(a, b)
  return new(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x)
end
Vector3.cross = cross

function Vector3.distance(a, b)
  local dx, dy, dz = a.x - b.x, a.y - b.y, a.z - b.z
  return sqrt(dx * dx + dy * dy + dz * dz)
end

function Vector3.lerp(a, b, t)
  if t < 0 then t = 0 elseif t > 1 then t = 1 end
  return new(a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t, a.z + (b.z - a.z) * t)
end

function methods:magnitude() local x, y, z = self.x, self.y, self.z; return sqrt(x * x + y * y + z * z) end
function methods:sqrMagnitude() local x, y, z = self.x, self.y, self.z; return x * x + y * y + z * z end

function Vector3.max(a, b)
  return new(a.x > b.x and a.x or b.x, a.y > b.y and a.y or b.y, a.z > b.z and a.z or b.z)
end
function Vector3.min(a, b)
  return new(a.x < b.x and a.x or b.x, a.y < b.y and a.y or b.y, a.z < b.z and a.z or b.z)
end

function methods:normalize()
  local x, y, z = self.x, self.y, self.z
  local len = sqrt(x * x + y * y + z * z)
  if len > 1e-5 and len ~= 1 then self.x = x / len; self.y = y / len; self.z = z / len end
  return self
end
function methods:normalized() return new(self.x, self.y, self.z):normalize() end

function methods:clampMagnitude(maxLength)
  local sq = self.x * self.x + self.y * self.y + self.z * self.z
  if sq > maxLength * maxLength then
    local f = maxLength / sqrt(sq)
    self.x = self.x * f; self.y = self.y * f; self.z = self.z * f
  end
  return self
end

local function project(a, b)
  local bb = dot(b, b)
  if bb < 1e-10 then return new(0, 0, 0) end
  local f = dot(a, b) / bb
  return new(b.x * f, b.y * f, b.z * f)
end
Vector3.project = project

function methods:projectOnPlane(n)
  local p = project(self, n)
  return new(self.x - p.x, self.y - p.y, self.z - p.z)
end

function methods:reflect(n)
  local f = -2 * dot(n, self)
  return new(self.x + f * n.x, self.y + f * n.y, self.z + f * n.z)
end

local function moveTowards(cur, target, maxDelta)
  local dx, dy, dz = target.x - cur.x, target.y - cur.y, target.z - cur.z
  local d = sqrt(dx * dx + dy * dy + dz * dz)
  if d <= maxDelta or d < 1e-10 then return new(target.x, target.y, target.z) end
  local f = maxDelta / d
  return new(cur.x + dx * f, cur.y + dy * f, cur.z + dz * f)
end
Vector3.moveTowards = moveTowards

-- A unit vector perpendicular to v.
local function orthoNormalVector(v)
  local x, y, z = v.x, v.y, v.z
  if abs(z) > 0.7071067811865476 then
    local k = sqrt(y * y + z * z)
    return new(0, -z / k, y / k)
  end
  local k = sqrt(x * x + y * y)
  if k < 1e-20 then return new(1, 0, 0) end
  return new(-y / k, x / k, 0)
end
Vector3.orthoNormalVector = orthoNormalVector

-- Rodrigues rotation of unit vector a about unit axis k by angle.
local function rotateAbout(a, k, angle)
  local c, s = cos(angle), sin(angle)
  local kd = dot(k, a) * (1 - c)
  return new(a.x * c + (k.y * a.z - k.z * a.y) * s + k.x * kd,
             a.y * c + (k.z * a.x - k.x * a.z) * s + k.y * kd,
             a.z * c + (k.x * a.y - k.y * a.x) * s + k.z * kd)
end

function Vector3.rotateTowards(cur, target, maxRadians, maxMagnitude)
  local la, lb = cur:magnitude(), target:magnitude()
  if la <= 1e-6 or lb <= 1e-6 then return moveTowards(cur, target, maxMagnitude) end
  local da = new(cur.x / la, cur.y / la, cur.z / la)
  local db = new(target.x / lb, target.y / lb, target.z / lb)
  local c = dot(da, db)
  if c > 1 - 1e-6 then return moveTowards(cur, target, maxMagnitude) end
  if c > 1 then c = 1 elseif c < -1 then c = -1 end
  local angle = acos(c)
  local axis
  if c < -1 + 1e-6 then
    axis = orthoNormalVector(da)
  else
    axis = cross(da, db):normalize()
  end
  local step = angle < maxRadians and angle or maxRadians
  local dir = rotateAbout(da, axis, step)
  local len
  if lb > la then len = la + (lb - la < maxMagnitude and lb - la or maxMagnitude)
  else len = la - (la - lb < maxMagnitude and la - lb or maxMagnitude) end
  return dir:mul(len)
end

function Vector3.smoothDamp(cur, target, velocity, smoothTime, dt)
  if smoothTime < 0.0001 then smoothTime = 0.0001 end
  local omega = 2 / smoothTime
  local x = omega * dt
  local factor = 1 / (1 + x + 0.48 * x * x + 0.235 * x * x * x + 1e-10)
  local cx, cy, cz = cur.x - target.x, cur.y - target.y, cur.z - target.z
  local tx = (velocity.x + omega * cx) * dt
  local ty = (velocity.y + omega * cy) * dt
  local tz = (velocity.z + omega * cz) * dt
  local vel = new((velocity.x - omega * tx) * factor, (velocity.y - omega * ty) * factor,
                  (velocity.z - omega * tz) * factor)
  local out = new(target.x + (cx + tx) * factor, target.y + (cy + ty) * factor,
                  target.z + (cz + tz) * factor)
  -- past the target: stop on it
  local ox, oy, oz = target.x - cur.x, target.y - cur.y, target.z - cur.z
  if ox * (out.x - target.x) + oy * (out.y - target.y) + oz * (out.z - target.z) > 0 then
    out = new(target.x, target.y, target.z)
    vel = new(0, 0, 0)
  end
  return out, vel
end

function methods:add(w) self.x = self.x + w.x; self.y = self.y + w.y; self.z = self.z + w.z; return self end
function methods:sub(w) self.x = self.x - w.x; self.y = self.y - w.y; self.z = self.z - w.z; return self end
function methods:mul(n) self.x = self.x * n; self.y = self.y * n; self.z = self.z * n; return self end
function methods:div(n) self.x = self.x / n; self.y = self.y / n; self.z = self.z / n; return self end
function methods:mulVec(w) self.x = self.x * w.x; self.y = self.y * w.y; self.z = self.z * w.z; return self end

-- v' = v + 2w(q x v) + 2 q x (q x v)
local function rotate(q, x, y, z)
  local qx, qy, qz, qw = q.x, q.y, q.z, q.w
  local tx = 2 * (qy * z - qz * y)
  local ty = 2 * (qz * x - qx * z)
  local tz = 2 * (qx * y - qy * x)
  return x + qw * tx + (qy * tz - qz * ty),
         y + qw * ty + (qz * tx - qx * tz),
         z + qw * tz + (qx * ty - qy * tx)
end
Vector3._rotate = rotate
Vector3._new = new

function methods:mulQuat(q)
  self.x, self.y, self.z = rotate(q, self.x, self.y, self.z)
  return self
end

function Vector3.angle(a, b)
  local la, lb = a:magnitude(), b:magnitude()
  if la < 1e-10 or lb < 1e-10 then return 0 end
  local c = dot(a, b) / (la * lb)
  if c > 1 then c = 1 elseif c < -1 then c = -1 end
  return acos(c) * RAD2DEG
end

function Vector3.angleAroundAxis(a, b, axis)
  local pa = a:projectOnPlane(axis)
  local pb = b:projectOnPlane(axis)
  local angle = Vector3.angle(pa, pb)
  if dot(axis, cross(pa, pb)) < 0 then return -angle end
  return angle
end

function Vector3.slerp(a, b, t)
  if t < 0 then t = 0 elseif t > 1 then t = 1 end
  local la, lb = a:magnitude(), b:magnitude()
  if la < 1e-10 or lb < 1e-10 then return Vector3.lerp(a, b, t) end
  local da = new(a.x / la, a.y / la, a.z / la)
  local db = new(b.x / lb, b.y / lb, b.z / lb)
  local c = dot(da, db)
  if c > 0.9999 then return Vector3.lerp(a, b, t) end
  local len = la + (lb - la) * t
  local dir
  if c < -0.9999 then
    -- opposite: turn half way round through a perpendicular
    dir = rotateAbout(da, orthoNormalVector(da), math.pi * t)
  else
    local omega = acos(c)
    local s = sin(omega)
    local fa, fb = sin((1 - t) * omega) / s, sin(t * omega) / s
    dir = new(da.x * fa + db.x * fb, da.y * fa + db.y * fb, da.z * fa + db.z * fb)
  end
  return dir:mul(len)
end

function Vector3.orthoNormalize(a, b, c)
  a:normalize()
  if a:sqrMagnitude() < 1e-10 then a:set(1, 0, 0) end
  b:sub(project(b, a)):normalize()
  if b:sqrMagnitude() < 1e-10 or abs(b:magnitude() - 1) > 1e-4 then
    local p = orthoNormalVector(a); b:set(p.x, p.y, p.z)
  end
  if c then
    c:sub(project(c, a)):sub(project(c, b)):normalize()
    if abs(c:magnitude() - 1) > 1e-4 then
      local p = cross(a, b); c:set(p.x, p.y, p.z)
    end
  end
  return a, b, c
end

function Vector3.createFrustumRays(dir, fov, resX, resY)
  if type(resX) ~= 'number' or type(resY) ~= 'number' or resX < 2 or resY < 2 then return nil end
  local len = dir:magnitude()
  if len < 1e-6 then return nil end
  local f = new(dir.x / len, dir.y / len, dir.z / len)
  local up = new(0, 1, 0)
  if abs(dot(f, up)) > 0.999 then up = new(0, 0, -1) end
  local right = cross(f, up):normalize()
  local upv = cross(right, f)
  local halfH = tan(fov * math.pi / 360)
  local halfW = halfH * resX / resY
  local rays, n = {}, 0
  for j = 0, resY - 1 do
    local sy = -halfH + 2 * halfH * j / (resY - 1)
    for i = 0, resX - 1 do
      local sx = -halfW + 2 * halfW * i / (resX - 1)
      n = n + 1
      rays[n] = new(f.x + right.x * sx + upv.x * sy, f.y + right.y * sx + upv.y * sy,
                    f.z + right.z * sx + upv.z * sy):normalize()
    end
  end
  return rays
end

function methods:xy() return v2new(self.x, self.y) end
function methods:xz() return v2new(self.x, self.z) end
function methods:yz() return v2new(self.y, self.z) end
function methods:zy() return v2new(self.z, self.y) end
function methods:zx() return v2new(self.z, self.x) end

mt.__add = function(a, b) return new(a.x + b.x, a.y + b.y, a.z + b.z) end
mt.__sub = function(a, b) return new(a.x - b.x, a.y - b.y, a.z - b.z) end
mt.__unm = function(a) return new(-a.x, -a.y, -a.z) end
mt.__mul = function(a, b)
  if type(b) == 'number' then return new(a.x * b, a.y * b, a.z * b) end
  if type(a) == 'number' then return new(a * b.x, a * b.y, a * b.z) end
  if type(b) == 'table' and b._isQuaternion then return new(rotate(b, a.x, a.y, a.z)) end
  error('Vector3 can only be multiplied by a number or a Quaternion', 2)
end
mt.__div = function(a, b)
  if type(b) ~= 'number' then error('Vector3 can only be divided by a number', 2) end
  return new(a.x / b, a.y / b, a.z / b)
end
mt.__eq = function(a, b)
  if not (a._isVector3 and b._isVector3) then return false end
  local dx, dy, dz = a.x - b.x, a.y - b.y, a.z - b.z
  return dx * dx + dy * dy + dz * dz < 1e-10
end
mt.__tostring = function(v) return '[' .. num(v.x) .. ',' .. num(v.y) .. ',' .. num(v.z) .. ']' end

-- instance methods also reachable through the class (Vector3.normalize(v))
for k, f in pairs(methods) do if Vector3[k] == nil and type(f) == 'function' then Vector3[k] = f end end

local constants = {
  up = function() return new(0, 1, 0) end,
  down = function() return new(0, -1, 0) end,
  right = function() return new(1, 0, 0) end,
  left = function() return new(-1, 0, 0) end,
  forward = function() return new(0, 0, -1) end,
  back = function() return new(0, 0, 1) end,
  zero = function() return new(0, 0, 0) end,
  one = function() return new(1, 1, 1) end,
}
for k, f in pairs(Vector3) do if methods[k] == nil and type(f) == 'function' then methods[k] = f end end
return setmetatable(Vector3, {
  __index = function(_, k) local f = constants[k]; if f then return f() end end,
  __call = function(_, x, y, z) return new(x, y, z) end,
})
