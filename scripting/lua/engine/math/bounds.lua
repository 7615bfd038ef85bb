-- Axis-aligned box: centre and extents (half the size).
local setmetatable = rawget(_G, 'Class') and Class.__setmetatable or setmetatable
local Vector3 = require('engine/math/vector3')
local type = type
local v3new = Vector3.new

local Bounds = {}
local methods = {_type = 'Bounds', _isBounds = true}
local mt = {}
Bounds.metatable = mt

-- size, min and max read and write like fields but are computed
local getters, setters = {}, {}
mt.__index = function(b, k)
  local m = methods[k]
  if m ~= nil then return m end
  local g = getters[k]
  if g then return g(b) end
end
mt.__newindex = function(b, k, v)
  local s = setters[k]
  if s then s(b, v) else rawset(b, k, v) end
end

local function new(center, size)
  local c = center or v3new(0, 0, 0)
  local s = size or v3new(0, 0, 0)
  return setmetatable({center = v3new(c.x, c.y, c.z), extents = v3new(s.x / 2, s.y / 2, s.z / 2)}, mt)
end
function Bounds.new(center, size, extra)
  if center == Bounds then return new(size, extra) end
  return new(center, size)
end

function Bounds.fromData(t)
  if t == nil then return nil end
  local b = new()
  b.center = Vector3.fromData(t.center) or v3new(0, 0, 0)
  b.extents = Vector3.fromData(t.extents) or v3new(0, 0, 0)
  return b
end

function methods:toData() return {center = self.center:toData(), extents = self.extents:toData()} end
function methods:clone()
  local b = new()
  b.center = self.center:clone(); b.extents = self.extents:clone()
  return b
end

function methods:get()
  local c, e = self.center, self.extents
  return c.x, c.y, c.z, e.x * 2, e.y * 2, e.z * 2
end

function methods:getSize() local e = self.extents; return v3new(e.x * 2, e.y * 2, e.z * 2) end
function methods:setSize(s) self.extents = v3new(s.x / 2, s.y / 2, s.z / 2); return self end
function methods:getMin() return self.center - self.extents end
function methods:getMax() return self.center + self.extents end

function methods:setMinMax(a, b)
  local lo, hi = Vector3.min(a, b), Vector3.max(a, b)
  self.extents = (hi - lo) / 2
  self.center = lo + self.extents
  return self
end
function methods:setMin(v) return self:setMinMax(v, self:getMax()) end
function methods:setMax(v) return self:setMinMax(self:getMin(), v) end

function methods:encapsulate(p)
  if type(p) == 'table' and p._isBounds then
    self:encapsulate(p:getMin())
    return self:encapsulate(p:getMax())
  end
  return self:setMinMax(Vector3.min(self:getMin(), p), Vector3.max(self:getMax(), p))
end

function methods:expand(amount)
  local e = self.extents
  if type(amount) == 'number' then
    local h = amount / 2
    self.extents = v3new(e.x + h, e.y + h, e.z + h)
  else
    self.extents = v3new(e.x + amount.x / 2, e.y + amount.y / 2, e.z + amount.z / 2)
  end
  return self
end

function methods:intersects(o)
  local amin, amax, bmin, bmax = self:getMin(), self:getMax(), o:getMin(), o:getMax()
  return amin.x <= bmax.x and amax.x >= bmin.x and amin.y <= bmax.y and amax.y >= bmin.y
     and amin.z <= bmax.z and amax.z >= bmin.z
end

function methods:contains(p)
  local lo, hi = self:getMin(), self:getMax()
  return p.x >= lo.x and p.x <= hi.x and p.y >= lo.y and p.y <= hi.y and p.z >= lo.z and p.z <= hi.z
end

getters.size = methods.getSize
getters.min = methods.getMin
getters.max = methods.getMax
setters.size = methods.setSize
setters.min = methods.setMin
setters.max = methods.setMax

mt.__eq = function(a, b)
  if not (a._isBounds and b._isBounds) then return false end
  return a.center == b.center and a.extents == b.extents
end
mt.__tostring = function(b)
  return 'Center: ' .. tostring(b.center) .. ', Extents ' .. tostring(b.extents)
end

return setmetatable(Bounds, {
  __call = function(_, c, s) return new(c, s) end,
})
