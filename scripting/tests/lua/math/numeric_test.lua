local t = require('testlib')
local test, eq, near, raises = t.test, t.eq, t.near, t.raises
local emath = require('engine/math')
local Perlin = require('engine/math/perlin')

test('math helpers', function()
  eq(emath, math)
  near(math.deg2Rad * 180, math.pi); near(math.rad2Deg * math.pi, 180)
  eq(math.epsilon, 1.401298e-45)
  local cases = {
    {math.round, {2.5}, 3}, {math.round, {-2.5}, -2}, {math.round, {1.49}, 1},
    {math.sign, {-3}, -1}, {math.sign, {0}, 0}, {math.sign, {0.1}, 1},
    {math.clamp, {5, 0, 3}, 3}, {math.clamp, {-1, 0, 3}, 0}, {math.clamp, {2, 0, 3}, 2},
    {math.lerp, {10, 20, 0.25}, 12.5}, {math.lerp, {10, 20, 2}, 20}, {math.lerp, {10, 20, -1}, 10},
    {math.approximately, {1, 1 + 1e-7}, true}, {math.approximately, {1, 1.001}, false},
    {math.approximately, {0, 0}, true}, {math.approximately, {1e9, 1e9 + 100}, true},
    {math.atan2, {1, 1}, math.pi / 4}, {math.log10, {1000}, 3}, {math.ldexp, {0.75, 4}, 12},
    {math.cosh, {0}, 1}, {math.sinh, {0}, 0}, {math.tanh, {0}, 0},
  }
  for i, c in ipairs(cases) do
    local got = c[1](table.unpack(c[2]))
    if type(c[3]) == 'number' then near(got, c[3], 1e-12) else eq(got, c[3], 'case ' .. i) end
  end
  for _, x in ipairs({12, -0.375, 1e-300, 3e300}) do
    local m, e = math.frexp(x)
    assert(math.abs(m) >= 0.5 and math.abs(m) < 1, 'mantissa out of range')
    eq(math.ldexp(m, e), x)
  end
end)

test('perlin noise is seeded, smooth and zero on the grid', function()
  for _, seed in ipairs({0, 1, 42, 123456789}) do
    Perlin.setSeed(seed)
    eq(Perlin.noise(3, 7), 0); eq(Perlin.noise(-5, 0), 0)
  end
  Perlin.setSeed(7)
  local a = {Perlin.noise(0.5, 0.5), Perlin.noise(10.3, -4.7), Perlin.noise(1000.25, 3.75)}
  Perlin.setSeed(8)
  local b = Perlin.noise(10.3, -4.7)
  Perlin.setSeed(7)
  eq(Perlin.noise(0.5, 0.5), a[1]); eq(Perlin.noise(10.3, -4.7), a[2]); eq(Perlin.noise(1000.25, 3.75), a[3])
  assert(a[2] ~= b, 'the seed changes nothing')
  -- continuous: a tiny step gives a tiny change; bounded by the gradients
  for i = 0, 50 do
    local x, y = i * 0.37, i * 0.11
    local v = Perlin.noise(x, y)
    assert(math.abs(v) <= 1, 'noise out of range')
    assert(math.abs(Perlin.noise(x + 1e-6, y) - v) < 1e-4, 'noise jumps')
  end
  -- values from an independent implementation of the algorithm pin the permutation, hash and gradients
  local pinned = {
    {0, 0.5, 0.5, -0.25}, {0, 2.25, -7.75, 0.2706785202026367}, {0, 100.1, 3.3, -0.060443894399997325},
    {42, 0.5, 0.5, 0.0}, {42, 2.25, -7.75, 0.10099411010742188}, {42, 100.1, 3.3, -0.17380194720000522},
  }
  for _, c in ipairs(pinned) do
    Perlin.setSeed(c[1])
    near(Perlin.noise(c[2], c[3]), c[4], 1e-12)
  end
  raises(function() Perlin.noise(0 / 0, 1) end, 'finite numbers')
end)
