-- Rotation quaternion value; Euler angles in degrees, applied Z, then X, then Y.
local setmetatable = rawget(_G, 'Class') and Class.__setmetatable or setmetatable
local Vector3 = require('engine/math/vector3')
local getmetatable = getmetatable
local sqrt, sin, cos, asin, acos, atan, abs, type = math.sqrt, math.sin, math.cos, math.asin, math.acos, math.atan, math.abs, type
local DEG2RAD, RAD2DEG = math.pi / 180, 180 / math.pi
local v3new, rotate = Vector3._new, Vector3._rotate

local Quaternion = {}
local methods = {_type = 'Quaternion', _isQuaternion = true}
-- floats print without a trailing '.0', like the numbers of other languages
local function num(n)
  if math.type(n) == 'float' then return string.format('%.14g', n) end
  return tostring(n)
end
local mt = {}
mt.__index = function(q, k)
  local m = methods[k]
  if m ~= nil then return m end
  if k == 'eulerAngles' then return q:toEulerAngles() end
end
Quaternion.metatable = mt

local function new(x, y, z, w)
  return setmetatable({x = x or 0, y = y or 0, z = z or 0, w = w or 1}, mt)
end
-- Quaternion:new(...) works too
function Quaternion.new(x, y, z, w, v)
  if x == Quaternion then return new(y, z, w, v) end
  return new(x, y, z, w)
end

function Quaternion.fromData(t)
  if t == nil then return nil end
  return new(t.x, t.y, t.z, t.w)
end

function methods:set(x, y, z, w) self.x = x or 0; self.y = y or 0; self.z = z or 0; self.w = w or 0; return self end
function methods:setIdentity() self.x = 0; self.y = 0; self.z = 0; self.w = 1; return self end
function methods:get() return self.x, self.y, self.z, self.w end
function methods:toData() return {x = self.x, y = self.y, z = self.z, w = self.w} end
function methods:clone() return new(self.x, self.y, self.z, self.w) end
function methods:equals(b) return self.x == b.x and self.y == b.y and self.z == b.z and self.w == b.w end

local function dot(a, b) return a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w end
Quaternion.dot = dot

local function eulerParts(x, y, z)
  if type(x) == 'table' then x, y, z = x.x, x.y, x.z end
  local hx, hy, hz = (x or 0) * DEG2RAD / 2, (y or 0) * DEG2RAD / 2, (z or 0) * DEG2RAD / 2
  local cx, sx, cy, sy, cz, sz = cos(hx), sin(hx), cos(hy), sin(hy), cos(hz), sin(hz)
  return cy * sx * cz + sy * cx * sz,
         sy * cx * cz - cy * sx * sz,
         cy * cx * sz - sy * sx * cz,
         cy * cx * cz + sy * sx * sz
end

function Quaternion.fromEuler(x, y, z) return new(eulerParts(x, y, z)) end
function methods:setFromEuler(x, y, z)
  self.x, self.y, self.z, self.w = eulerParts(x, y, z)
  return self
end

local function fold(a)
  a = a % 360
  if a >= 360 then a = a - 360 end
  return a + 0.0
end

function methods:toEulerAngles()
  local x, y, z, w = self.x, self.y, self.z, self.w
  local c = 2 * (y * z - w * x)
  local ex, ey, ez
  if c > -0.999 and c < 0.999 then
    ex = -asin(c)
    ey = atan(2 * (x * z + w * y), 1 - 2 * (x * x + y * y))
    ez = atan(2 * (x * y + w * z), 1 - 2 * (x * x + z * z))
  else
    local s = c < 0 and 1 or -1
    ex = s * math.pi / 2
    ey = atan(s * 2 * (x * y - w * z), 1 - 2 * (y * y + z * z))
    ez = 0
  end
  return v3new(fold(ex * RAD2DEG), fold(ey * RAD2DEG), fold(ez * RAD2DEG))
end

function Quaternion.fromAngleAxis(degrees, axis)
  local len = sqrt(axis.x * axis.x + axis.y * axis.y + axis.z * axis.z)
  if len < 1e-10 then return new(0, 0, 0, 1) end
  local h = degrees * DEG2RAD / 2
  local s = sin(h) / len
  return new(axis.x * s, axis.y * s, axis.z * s, cos(h))
end

function methods:toAngleAxis()
  local q = self:normalized()
  local w = q.w
  if w > 1 then w = 1 elseif w < -1 then w = -1 end
  local angle = 2 * acos(w)
  local s = sqrt(1 - w * w)
  if s < 1e-6 then return angle * RAD2DEG, v3new(1, 0, 0) end
  return angle * RAD2DEG, v3new(q.x / s, q.y / s, q.z / s)
end

local function fromTo(a, b)
  local na, nb = a:normalized(), b:normalized()
  local c = Vector3.dot(na, nb)
  if c >= 1 - 1e-6 then return 0, 0, 0, 1 end
  if c <= -1 + 1e-6 then
    local axis = Vector3.cross(v3new(1, 0, 0), na)
    if axis:sqrMagnitude() < 1e-10 then axis = Vector3.cross(v3new(0, 1, 0), na) end
    axis:normalize()
    return axis.x, axis.y, axis.z, 0
  end
  local ax = Vector3.cross(na, nb)
  local w = 1 + c
  local len = sqrt(ax.x * ax.x + ax.y * ax.y + ax.z * ax.z + w * w)
  return ax.x / len, ax.y / len, ax.z / len, w / len
end
function Quaternion.fromToRotation(a, b) return new(fromTo(a, b)) end
function methods:setFromToRotation(a, b)
  self.x, self.y, self.z, self.w = fromTo(a, b)
  return self
end

-- Quaternion of the rotation matrix with columns (ax, ay, az).
local function fromBasis(ax, ay, az)
  local m00, m10, m20 = ax.x, ax.y, ax.z
  local m01, m11, m21 = ay.x, ay.y, ay.z
  local m02, m12, m22 = az.x, az.y, az.z
  local tr = m00 + m11 + m22
  if tr > 0 then
    local s = 0.5 / sqrt(tr + 1)
    return new((m21 - m12) * s, (m02 - m20) * s, (m10 - m01) * s, 0.25 / s)
  elseif m00 > m11 and m00 > m22 then
    local s = 2 * sqrt(1 + m00 - m11 - m22)
    return new(0.25 * s, (m01 + m10) / s, (m02 + m20) / s, (m21 - m12) / s)
  elseif m11 > m22 then
    local s = 2 * sqrt(1 + m11 - m00 - m22)
    return new((m01 + m10) / s, 0.25 * s, (m12 + m21) / s, (m02 - m20) / s)
  end
  local s = 2 * sqrt(1 + m22 - m00 - m11)
  return new((m02 + m20) / s, (m12 + m21) / s, 0.25 * s, (m10 - m01) / s)
end

function Quaternion.lookRotation(forward, up)
  if forward:magnitude() < 1e-6 then
    error('error input forward vector to Quaternion.lookRotation ' .. tostring(forward), 2)
  end
  up = up or v3new(0, 1, 0)
  local zb = (-forward):normalize()
  local xb = Vector3.cross(up, zb)
  if xb:sqrMagnitude() < 1e-12 then xb = Vector3.orthoNormalVector(zb) else xb:normalize() end
  local yb = Vector3.cross(zb, xb)
  return fromBasis(xb, yb, zb)
end

function Quaternion.angle(a, b)
  local d = abs(dot(a, b))
  if d > 1 then d = 1 end
  return 2 * acos(d) * RAD2DEG
end

function methods:normalize()
  local len = sqrt(dot(self, self))
  if len > 1e-10 then
    self.x = self.x / len; self.y = self.y / len; self.z = self.z / len; self.w = self.w / len
  end
  return self
end
function methods:normalized() return new(self.x, self.y, self.z, self.w):normalize() end
function methods:inverse() return new(-self.x, -self.y, -self.z, self.w) end

function Quaternion.lerp(a, b, t)
  if t < 0 then t = 0 elseif t > 1 then t = 1 end
  local s = dot(a, b) < 0 and -1 or 1
  return new(a.x + (s * b.x - a.x) * t, a.y + (s * b.y - a.y) * t,
             a.z + (s * b.z - a.z) * t, a.w + (s * b.w - a.w) * t):normalize()
end

local function slerpUnclamped(a, b, t)
  local c = dot(a, b)
  local bx, by, bz, bw = b.x, b.y, b.z, b.w
  if c < 0 then c = -c; bx, by, bz, bw = -bx, -by, -bz, -bw end
  local fa, fb
  if c > 0.9995 then
    fa, fb = 1 - t, t
  else
    local omega = acos(c)
    local s = sin(omega)
    fa, fb = sin((1 - t) * omega) / s, sin(t * omega) / s
  end
  return new(a.x * fa + bx * fb, a.y * fa + by * fb, a.z * fa + bz * fb, a.w * fa + bw * fb):normalize()
end

function Quaternion.slerp(a, b, t)
  if t < 0 then t = 0 elseif t > 1 then t = 1 end
  return slerpUnclamped(a, b, t)
end

function Quaternion.rotateTowards(a, b, maxDegrees)
  local angle = Quaternion.angle(a, b)
  if angle < 1e-9 then return b:clone() end
  local t = maxDegrees / angle
  if t > 1 then t = 1 end
  return slerpUnclamped(a, b, t)
end

local function mulQ(a, b)
  return new(a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
             a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
             a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w,
             a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z)
end

function methods:mulVec3(v) return v3new(rotate(self, v.x, v.y, v.z)) end
function methods:forward() return v3new(rotate(self, 0, 0, 1)) end

local v3mt = Vector3.metatable
mt.__mul = function(a, b)
  local bmt = getmetatable(b)
  if bmt == mt and getmetatable(a) == mt then return mulQ(a, b) end
  if bmt == v3mt then return v3new(rotate(a, b.x, b.y, b.z)) end
  if type(b) == 'table' and type(a) == 'table' and a._isQuaternion then
    if b._isQuaternion then return mulQ(a, b) end
    if b._isVector3 then return v3new(rotate(a, b.x, b.y, b.z)) end
  end
  error('Quaternion can only be multiplied by a Quaternion or a Vector3', 2)
end
mt.__unm = function(a) return new(-a.x, -a.y, -a.z, -a.w) end
mt.__eq = function(a, b)
  if getmetatable(a) ~= mt or getmetatable(b) ~= mt then return false end
  local dx, dy, dz, dw = a.x - b.x, a.y - b.y, a.z - b.z, a.w - b.w
  return dx * dx + dy * dy + dz * dz + dw * dw < 1e-10
end
mt.__tostring = function(q) return '[' .. num(q.x) .. ',' .. num(q.y) .. ',' .. num(q.z) .. ',' .. num(q.w) .. ']' end

for k, f in pairs(methods) do if Quaternion[k] == nil and type(f) == 'function' then Quaternion[k] = f end end
for k, f in pairs(Quaternion) do if methods[k] == nil and type(f) == 'function' then methods[k] = f end end

return setmetatable(Quaternion, {
  __index = function(_, k) if k == 'identity' then return new(0, 0, 0, 1) end end,
  __call = function(_, x, y, z, w) return new(x, y, z, w) end,
})
