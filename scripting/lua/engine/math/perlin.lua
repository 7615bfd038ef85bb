-- Seeded 2D gradient noise; 0 at every integer grid point.
local floor = math.floor

local Perlin = {}
local p = {}

function Perlin.setSeed(seed)
  local state = floor(tonumber(seed) or 0) % 2147483648
  for i = 1, 256 do p[i] = i - 1 end
  for i = 256, 2, -1 do
    state = (state * 1103515245 + 12345) % 2147483648
    local r = state % i + 1
    p[i], p[r] = p[r], p[i]
  end
end

local GX = {1, -1, 1, -1, 1, -1, 0, 0}
local GY = {1, 1, -1, -1, 0, 0, 1, -1}

local function corner(ix, iy, dx, dy)
  local h = p[(p[ix % 256 + 1] + iy % 256) % 256 + 1] % 8 + 1
  return GX[h] * dx + GY[h] * dy
end

local function fade(t) return t * t * t * (t * (t * 6 - 15) + 10) end

local huge = math.huge
function Perlin.noise(x, y)
  if type(x) ~= 'number' or type(y) ~= 'number' or x ~= x or y ~= y
     or x == huge or x == -huge or y == huge or y == -huge then
    error('Perlin.noise: x and y must be finite numbers', 2)
  end
  local x0, y0 = floor(x), floor(y)
  local fx, fy = x - x0, y - y0
  local n00 = corner(x0, y0, fx, fy)
  local n10 = corner(x0 + 1, y0, fx - 1, fy)
  local n01 = corner(x0, y0 + 1, fx, fy - 1)
  local n11 = corner(x0 + 1, y0 + 1, fx - 1, fy - 1)
  local u, v = fade(fx), fade(fy)
  local a = n00 + (n10 - n00) * u
  local b = n01 + (n11 - n01) * u
  return a + (b - a) * v
end

Perlin.setSeed(0)
return Perlin
