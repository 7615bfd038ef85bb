-- Complex numbers as {real, imaginary} with arithmetic operators.
local setmetatable = rawget(_G, 'Class') and Class.__setmetatable or setmetatable
local sqrt, exp, log, cos, sin, atan, floor, type, tonumber = math.sqrt, math.exp, math.log, math.cos, math.sin, math.atan, math.floor, type, tonumber
local getmetatable = getmetatable

local complex = {}
local mt = {}

local function make(re, im) return setmetatable({re, im}, mt) end

local function parse(s)
  s = s:gsub('%s', '')
  local n = tonumber(s)
  if n then return make(n, 0) end
  if s:sub(-1) ~= 'i' then return nil end
  local body = s:sub(1, -2)
  -- the sign that splits real and imaginary parts: not the first character, not after an exponent mark
  local split
  for k = #body, 2, -1 do
    local c = body:sub(k, k)
    if (c == '+' or c == '-') and not body:sub(k - 1, k - 1):match('[eE]') then split = k; break end
  end
  local re, imText = 0, body
  if split then
    re = tonumber(body:sub(1, split - 1))
    if not re then return nil end
    imText = body:sub(split)
  end
  local im
  if imText == '' or imText == '+' then im = 1
  elseif imText == '-' then im = -1
  else im = tonumber(imText) end
  if not im then return nil end
  return make(re, im)
end

-- A complex from a number, a pair {re, im}, a text "a+bi" or a complex (copied); nil otherwise.
function complex.to(num)
  local t = type(num)
  if t == 'number' then return make(num, 0) end
  if t == 'string' then return parse(num) end
  if t == 'table' and type(num[1]) == 'number' then
    local im = num[2] or 0
    if type(im) ~= 'number' then return nil end
    return make(num[1], im)
  end
  return nil
end

function complex.new(a, b)
  if type(a) == 'number' and type(b) == 'number' then return make(a, b) end
  return complex.to(a)
end

local function tocomplex(v)
  if getmetatable(v) == mt then return v end
  local c = complex.to(v)
  if not c then error('complex: cannot use ' .. tostring(v) .. ' as a complex number', 3) end
  return c
end

function complex.type(arg) if getmetatable(arg) == mt then return 'complex' end end

function complex.convpolar(radius, phi) return make(radius * cos(phi), radius * sin(phi)) end
function complex.convpolardeg(radius, phi) return complex.convpolar(radius, phi * math.pi / 180) end
function complex.polar(c) return sqrt(c[1] * c[1] + c[2] * c[2]), atan(c[2], c[1]) end
function complex.polardeg(c)
  local r, phi = complex.polar(c)
  return r, phi * 180 / math.pi
end
function complex.norm2(c) return c[1] * c[1] + c[2] * c[2] end
function complex.abs(c) return sqrt(c[1] * c[1] + c[2] * c[2]) end
function complex.get(c) return c[1], c[2] end
function complex.set(c, re, im) c[1], c[2] = re, im or 0; return c end
function complex.is(c, re, im) return c[1] == re and c[2] == (im or 0) end
function complex.copy(c) return make(c[1], c[2]) end

function complex.add(a, b)
  a, b = tocomplex(a), tocomplex(b)
  return make(a[1] + b[1], a[2] + b[2])
end
function complex.sub(a, b)
  a, b = tocomplex(a), tocomplex(b)
  return make(a[1] - b[1], a[2] - b[2])
end
function complex.mul(a, b)
  a, b = tocomplex(a), tocomplex(b)
  return make(a[1] * b[1] - a[2] * b[2], a[1] * b[2] + a[2] * b[1])
end
function complex.mulnum(c, n) return make(c[1] * n, c[2] * n) end
function complex.div(a, b)
  a, b = tocomplex(a), tocomplex(b)
  local d = b[1] * b[1] + b[2] * b[2]
  return make((a[1] * b[1] + a[2] * b[2]) / d, (a[2] * b[1] - a[1] * b[2]) / d)
end
function complex.divnum(c, n) return make(c[1] / n, c[2] / n) end

function complex.ln(c)
  local r, phi = complex.polar(c)
  return make(log(r), phi)
end
function complex.exp(c)
  local e = exp(c[1])
  return make(e * cos(c[2]), e * sin(c[2]))
end
function complex.sqrt(c)
  local r, phi = complex.polar(c)
  return complex.convpolar(sqrt(r), phi / 2)
end

function complex.pow(c, n)
  c = tocomplex(c)
  if type(n) == 'number' then
    if math.type(n) == 'integer' or n == floor(n) and n >= -1024 and n <= 1024 then
      -- whole powers by squaring keep exact results for small values
      local result, base, e = make(1, 0), c, n < 0 and -n or n
      e = floor(e)
      while e > 0 do
        if e % 2 == 1 then result = complex.mul(result, base) end
        base = complex.mul(base, base)
        e = e // 2
      end
      if n < 0 then result = complex.div(1, result) end
      return result
    end
    if c[1] == 0 and c[2] == 0 then return make(0, 0) end
    local r, phi = complex.polar(c)
    return complex.convpolar(r ^ n, phi * n)
  end
  n = tocomplex(n)
  if c[1] == 0 and c[2] == 0 then return make(0, 0) end
  return complex.exp(complex.mul(n, complex.ln(c)))
end

function complex.conjugate(c) return make(c[1], -c[2]) end

function complex.round(c, idp)
  local m = 10 ^ (idp or 0)
  return make(floor(c[1] * m + 0.5) / m, floor(c[2] * m + 0.5) / m)
end

function complex.tostring(c, fmt)
  local re, im = c[1], c[2]
  local function num(x) return fmt and string.format(fmt, x) or tostring(x) end
  if im == 0 then return num(re) end
  local imText
  if im == 1 then imText = 'i' elseif im == -1 then imText = '-i' else imText = num(im) .. 'i' end
  if re == 0 then return imText end
  if im > 0 then return num(re) .. '+' .. imText end
  return num(re) .. imText
end

function complex.print(...)
  local parts = {}
  for i = 1, select('#', ...) do
    local v = select(i, ...)
    parts[i] = getmetatable(v) == mt and complex.tostring(v) or tostring(v)
  end
  print(table.concat(parts, '\t'))
end

mt.__index = complex
mt.__add = complex.add
mt.__sub = complex.sub
mt.__mul = complex.mul
mt.__div = complex.div
mt.__pow = complex.pow
mt.__unm = function(c) return make(-c[1], -c[2]) end
mt.__eq = function(a, b) return a[1] == b[1] and a[2] == b[2] end
mt.__tostring = function(c) return complex.tostring(c) end
mt.__concat = function(a, b)
  return (getmetatable(a) == mt and complex.tostring(a) or tostring(a)) ..
         (getmetatable(b) == mt and complex.tostring(b) or tostring(b))
end
complex.metatable = mt

return setmetatable(complex, {__call = function(_, a, b) return complex.new(a, b) end})
