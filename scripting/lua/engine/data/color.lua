-- RGBA colour: r, g, b from 0 to 255, a from 0 to 1.
local setmetatable = rawget(_G, 'Class') and Class.__setmetatable or setmetatable
local floor, type, format = math.floor, type, string.format

local Color = {}
local methods = {_type = 'Color', _isColor = true}
local mt = {__index = methods}
Color.metatable = mt

local function make(r, g, b, a) return setmetatable({r = r, g = g, b = b, a = a}, mt) end

function Color.new(r, g, b, a, extra)
  if r == Color then r, g, b, a = g, b, a, extra end
  if type(r) ~= 'number' then error('r is not a number', 2) end
  if type(g) ~= 'number' then error('g is not a number', 2) end
  if type(b) ~= 'number' then error('b is not a number', 2) end
  if a ~= nil and type(a) ~= 'number' then error('a is not a number', 2) end
  return make(r, g, b, a or 1)
end

function Color.fromData(t)
  if t == nil then return nil end
  return make(t.r or 0, t.g or 0, t.b or 0, t.a or 1)
end

function methods:set(r, g, b, a)
  self.r = r or self.r; self.g = g or self.g; self.b = b or self.b; self.a = a or self.a
  return self
end
function methods:get() return self.r, self.g, self.b, self.a end
function methods:toData() return {r = self.r, g = self.g, b = self.b, a = self.a} end
function methods:copy() return make(self.r, self.g, self.b, self.a) end
methods.clone = methods.copy
function methods:equals(o)
  return self.r == o.r and self.g == o.g and self.b == o.b and self.a == o.a
end

-- Called as Color:lerp(a, b, t) or c:lerp(a, b, t); the receiver is not used.
function Color.lerp(_, a, b, t)
  if t < 0 then t = 0 elseif t > 1 then t = 1 end
  return make(a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t, a.a + (b.a - a.a) * t)
end
methods.lerp = Color.lerp

function methods:toGreyScale() return 0.299 * self.r + 0.587 * self.g + 0.114 * self.b end

function methods:toHsv()
  local r, g, b = self.r / 255, self.g / 255, self.b / 255
  local mx, mn = math.max(r, g, b), math.min(r, g, b)
  local d = mx - mn
  local h = 0
  if d > 0 then
    if mx == r then h = 60 * (((g - b) / d) % 6)
    elseif mx == g then h = 60 * ((b - r) / d + 2)
    else h = 60 * ((r - g) / d + 4) end
  end
  local s = mx > 0 and d / mx or 0
  return h, s, mx
end

function methods:setFromHsv(h, s, v)
  h = h % 360
  local c = v * s
  local x = c * (1 - math.abs((h / 60) % 2 - 1))
  local m = v - c
  local r, g, b
  if h < 60 then r, g, b = c, x, 0
  elseif h < 120 then r, g, b = x, c, 0
  elseif h < 180 then r, g, b = 0, c, x
  elseif h < 240 then r, g, b = 0, x, c
  elseif h < 300 then r, g, b = x, 0, c
  else r, g, b = c, 0, x end
  self.r = floor((r + m) * 255 + 0.5)
  self.g = floor((g + m) * 255 + 0.5)
  self.b = floor((b + m) * 255 + 0.5)
  return self
end

function methods:shiftHue(degrees)
  local h, s, v = self:toHsv()
  return self:setFromHsv((h + degrees) % 360, s, v)
end

local function clamp(n, hi)
  if n < 0 then return 0 elseif n > hi then return hi end
  return n
end
function methods:clamp()
  self.r = clamp(self.r, 255); self.g = clamp(self.g, 255); self.b = clamp(self.b, 255); self.a = clamp(self.a, 1)
  return self
end

function methods:toHex()
  local function byte(n) return clamp(floor(n + 0.5), 255) end
  return format('#%02X%02X%02X', byte(self.r), byte(self.g), byte(self.b))
end

function Color.fromHex(text)
  if type(text) ~= 'string' then error('Hex string must be 6 characters (RRGGBB)', 2) end
  if text:sub(1, 1) == '#' then text = text:sub(2) end
  if not text:match('^%x%x%x%x%x%x$') then error('Hex string must be 6 characters (RRGGBB)', 2) end
  return make(tonumber(text:sub(1, 2), 16), tonumber(text:sub(3, 4), 16), tonumber(text:sub(5, 6), 16), 1)
end

function methods:premultiplyAlpha()
  local a = self.a
  self.r = self.r * a; self.g = self.g * a; self.b = self.b * a; self.a = 1
  return self
end

function methods:invert()
  self.r = 255 - self.r; self.g = 255 - self.g; self.b = 255 - self.b
  return self
end

mt.__add = function(x, y) return make(x.r + y.r, x.g + y.g, x.b + y.b, x.a + y.a) end
mt.__sub = function(x, y) return make(x.r - y.r, x.g - y.g, x.b - y.b, x.a - y.a) end
mt.__mul = function(x, y)
  if type(x) == 'number' then x, y = y, x end
  if type(y) == 'number' then return make(x.r * y, x.g * y, x.b * y, x.a * y) end
  if type(y) == 'table' and y._isColor then return make(x.r * y.r, x.g * y.g, x.b * y.b, x.a * y.a) end
  error('Color can only be multiplied by a number or a Color', 2)
end
mt.__div = function(x, y)
  if type(y) ~= 'number' then error('Color can only be divided by a number', 2) end
  return make(x.r / y, x.g / y, x.b / y, x.a / y)
end
mt.__eq = function(x, y)
  if not (x._isColor and y._isColor) then return false end
  return x.r == y.r and x.g == y.g and x.b == y.b and x.a == y.a
end
mt.__tostring = function(c) return format('RGBA(%.6f,%.6f,%.6f,%.6f)', c.r, c.g, c.b, c.a) end

-- A gradient: colour stops at positions 0..1, sampled with evaluate(t).
local Gradient = {}
local gmethods = {_type = 'ColorGradient', _isColorGradient = true}
local gmt = {__index = gmethods}

function Gradient.new(stops)
  local g = setmetatable({stops = {}}, gmt)
  for _, s in ipairs(stops or {}) do g:addStop(s[1] or s.position, s[2] or s.color) end
  return g
end

function gmethods:addStop(position, color)
  if type(position) ~= 'number' then error('gradient stop position is not a number', 2) end
  if type(color) ~= 'table' or not color._isColor then error('gradient stop colour is not a Color', 2) end
  local stops = self.stops
  local i = #stops + 1
  -- keep stops sorted; equal positions keep their insertion order
  while i > 1 and stops[i - 1].position > position do stops[i] = stops[i - 1]; i = i - 1 end
  stops[i] = {position = position, color = color:copy()}
  return self
end

function gmethods:evaluate(t)
  local stops = self.stops
  local n = #stops
  if n == 0 then return make(0, 0, 0, 0) end
  if t <= stops[1].position then return stops[1].color:copy() end
  if t >= stops[n].position then return stops[n].color:copy() end
  for i = 2, n do
    local b = stops[i]
    if t <= b.position then
      local a = stops[i - 1]
      local span = b.position - a.position
      return Color.lerp(nil, a.color, b.color, span > 0 and (t - a.position) / span or 1)
    end
  end
  return stops[n].color:copy()
end
Color.Gradient = Gradient

local constants = {
  red = function() return make(255, 0, 0, 1) end,
  green = function() return make(0, 255, 0, 1) end,
  blue = function() return make(0, 0, 255, 1) end,
  white = function() return make(255, 255, 255, 1) end,
  black = function() return make(0, 0, 0, 1) end,
  yellow = function() return make(255, 255, 0, 1) end,
  cyan = function() return make(0, 255, 255, 1) end,
  magenta = function() return make(255, 0, 255, 1) end,
  gray = function() return make(128, 128, 128, 1) end,
  clear = function() return make(0, 0, 0, 0) end,
}
for k, f in pairs(methods) do if Color[k] == nil and type(f) == 'function' then Color[k] = f end end

return setmetatable(Color, {
  __index = function(_, k) local f = constants[k]; if f then return f() end end,
  __call = function(_, r, g, b, a) return Color.new(r, g, b, a) end,
})
