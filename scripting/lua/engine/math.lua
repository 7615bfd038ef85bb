-- Extends the standard math table with the helpers scripts expect and returns it.
local math = math
local floor, abs, max = math.floor, math.abs, math.max

math.deg2Rad = math.pi / 180
math.rad2Deg = 180 / math.pi
math.epsilon = 1.401298e-45

function math.round(n)
  return floor(n + 0.5)
end

function math.sign(n)
  if n > 0 then return 1 elseif n < 0 then return -1 end
  return 0
end

function math.clamp(n, lo, hi)
  if n < lo then return lo elseif n > hi then return hi end
  return n
end

function math.lerp(a, b, t)
  if t < 0 then t = 0 elseif t > 1 then t = 1 end
  return a + (b - a) * t
end

function math.approximately(a, b)
  return abs(b - a) < max(1e-6 * max(abs(a), abs(b)), 1.121039e-44)
end

-- Lua 5.3 compatibility functions; the host may already provide them in C.
if not math.atan2 then
  local atan = math.atan
  function math.atan2(y, x) return atan(y, x) end
end
if not math.cosh then
  local exp = math.exp
  function math.cosh(x) return (exp(x) + exp(-x)) / 2 end
  function math.sinh(x) return (exp(x) - exp(-x)) / 2 end
  function math.tanh(x)
    if x > 20 then return 1.0 elseif x < -20 then return -1.0 end
    local a, b = exp(x), exp(-x)
    return (a - b) / (a + b)
  end
end
if not math.log10 then
  local log = math.log
  function math.log10(x) return log(x, 10) end
end
if not math.frexp then
  -- x = m * 2^e with 0.5 <= |m| < 1
  function math.frexp(x)
    if x == 0 or x ~= x or x == math.huge or x == -math.huge then return x, 0 end
    local ax = abs(x)
    local e = floor(math.log(ax, 2)) + 1
    local m = ax / 2.0 ^ e
    -- rounding of log may put m just outside [0.5, 1)
    if m >= 1 then m = m / 2; e = e + 1 elseif m < 0.5 then m = m * 2; e = e - 1 end
    return (x < 0) and -m or m, e
  end
  function math.ldexp(m, e)
    return m * 2.0 ^ e
  end
end

return math
