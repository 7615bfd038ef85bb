local t = require('testlib')
local test, eq, near, raises = t.test, t.eq, t.near, t.raises
local Vector2 = require('engine/math/vector2')
local Vector3 = require('engine/math/vector3')
local Vector4 = require('engine/math/vector4')
local Quaternion = require('engine/math/quaternion')

local function veq(v, x, y, z, eps)
  eps = eps or 1e-9
  near(v.x, x, eps); near(v.y, y, eps)
  if z then near(v.z, z, eps) end
end

test('vector3 construction, data form and constants', function()
  local v = Vector3(1, 2)
  eq(v.z, 0); eq(v._type, 'Vector3'); eq(v._isVector3, true)
  local d = v:toData()
  eq(getmetatable(d), nil); eq(d.x, 1); eq(d.z, 0)
  eq(Vector3.fromData(nil), nil)
  veq(Vector3.fromData({x = 4}), 4, 0, 0)
  eq(select('#', v:get()), 3)
  v:set(5); veq(v, 5, 0, 0)
  -- constants are fresh values, so changing one cannot poison the next
  local up = Vector3.up
  up:add(Vector3.one)
  veq(Vector3.up, 0, 1, 0)
  veq(Vector3.forward, 0, 0, -1)
  veq(Vector3.back, 0, 0, 1)
  eq(tostring(Vector3.new(1, 2.5, -3)), '[1,2.5,-3]')
  eq(tostring(Vector3.new(1, 2, 3) / 2), '[0.5,1,1.5]')
  -- colon calls, as for classes, make the same values
  veq(Vector3:new(1, 2, 3), 1, 2, 3); veq(Vector2:new(1, 2), 1, 2)
  eq(Vector4:new(1, 2, 3, 4).w, 4); eq(Quaternion:new(0, 0, 0, 1).w, 1)
end)

test('vector3 arithmetic and operators', function()
  local a, b = Vector3.new(1, 2, 3), Vector3.new(4, 5, 6)
  local cases = {
    {a + b, 5, 7, 9}, {a - b, -3, -3, -3}, {-a, -1, -2, -3},
    {a * 2, 2, 4, 6}, {2 * a, 2, 4, 6}, {b / 2, 2, 2.5, 3},
    {Vector3.cross(a, b), -3, 6, -3}, {Vector3.max(a, Vector3(3, 0, 9)), 3, 2, 9},
    {Vector3.min(a, Vector3(3, 0, 9)), 1, 0, 3}, {Vector3.lerp(a, b, 2), 4, 5, 6},
    {Vector3.lerp(a, b, 0.5), 2.5, 3.5, 4.5}, {a:clone():mulVec(b), 4, 10, 18},
  }
  for i, c in ipairs(cases) do veq(c[1], c[2], c[3], c[4]) end
  -- operators leave their operands alone; in-place methods return the receiver
  veq(a, 1, 2, 3)
  local c = a:clone()
  eq(c:add(b):sub(a):mul(2):div(4), c)
  veq(c, 2, 2.5, 3)
  eq(Vector3.dot(a, b), 32)
  eq(Vector3.new(3, 4, 0):magnitude(), 5)
  eq(Vector3.new(3, 4, 0):sqrMagnitude(), 25)
  near(Vector3.distance(a, b), math.sqrt(27))
  raises(function() return a * b end, 'multiplied')
  raises(function() return a / b end, 'divided')
end)

test('vector equality is within 1e-10 squared distance', function()
  eq(Vector3.new(1, 0, 0) == Vector3.new(1, 1e-6, 0), true)
  eq(Vector3.new(1, 0, 0) == Vector3.new(1, 1e-4, 0), false)
  eq(Vector2.new(1, 0) == Vector2.new(1, 1e-6), true)
  eq(Vector4.new(1, 0, 0, 0) == Vector4.new(1, 0, 0, 1e-4), false)
  eq(Vector3.new(1, 2, 3) == Vector2.new(1, 2), false)
end)

test('normalisation leaves zero and tiny vectors unchanged', function()
  local cases = {
    {Vector3.new(0, 0, 0), 0, 0, 0},
    {Vector3.new(1e-6, 0, 0), 1e-6, 0, 0},
    {Vector3.new(0, 3, 4), 0, 0.6, 0.8},
    {Vector3.new(1, 0, 0), 1, 0, 0},
  }
  for _, c in ipairs(cases) do
    local copy = c[1]:normalized()
    veq(copy, c[2], c[3], c[4], 1e-12)
  end
  local v = Vector3.new(0, 0, 5)
  eq(v:normalize(), v); veq(v, 0, 0, 1)
  veq(Vector2.new(0, 0):normalized(), 0, 0)
  veq(Vector2.new(3, 4):normalized(), 0.6, 0.8)
  local v4 = Vector4.new(0, 0, 0, 2):normalized()
  eq(v4.w, 1)
  eq(Vector4.zero:normalized().w, 0)
  veq(Vector3.new(3, 4, 0):clampMagnitude(2.5), 1.5, 2, 0)
  veq(Vector3.new(1, 0, 0):clampMagnitude(2), 1, 0, 0)
end)

test('vector3 projections, reflection and angles', function()
  veq(Vector3.project(Vector3(2, 3, 4), Vector3(0, 2, 0)), 0, 3, 0)
  veq(Vector3.project(Vector3(2, 3, 4), Vector3(0, 1e-6, 0)), 0, 0, 0)
  veq(Vector3(2, 3, 4):projectOnPlane(Vector3(0, 1, 0)), 2, 0, 4)
  veq(Vector3(1, -1, 0):reflect(Vector3(0, 1, 0)), 1, 1, 0)
  near(Vector3.angle(Vector3(1, 0, 0), Vector3(0, 1, 0)), 90)
  near(Vector3.angle(Vector3(1, 0, 0), Vector3(-1, 0, 0)), 180)
  eq(Vector3.angle(Vector3(0, 0, 0), Vector3(0, 1, 0)), 0)
  near(Vector3.angleAroundAxis(Vector3(1, 5, 0), Vector3(0, -2, 1), Vector3(0, 1, 0)), -90)
  near(Vector3.angleAroundAxis(Vector3(0, 0, 1), Vector3(1, 7, 0), Vector3(0, 1, 0)), 90)
  near(Vector2.angle(Vector2(1, 0), Vector2(0, -1)), 90)
  eq(Vector2.cross(Vector2(1, 2), Vector2(3, 4)), -2)
end)

test('vector3 towards, smoothDamp and slerp', function()
  veq(Vector3.moveTowards(Vector3(0, 0, 0), Vector3(10, 0, 0), 3), 3, 0, 0)
  veq(Vector3.moveTowards(Vector3(0, 0, 0), Vector3(1, 0, 0), 3), 1, 0, 0)
  -- quarter turn limited to 45 degrees, length grows by at most 1
  local r = Vector3.rotateTowards(Vector3(1, 0, 0), Vector3(0, 3, 0), math.pi / 4, 1)
  near(r:magnitude(), 2); near(Vector3.angle(r, Vector3(1, 0, 0)), 45, 1e-9)
  -- opposite directions still turn
  r = Vector3.rotateTowards(Vector3(1, 0, 0), Vector3(-1, 0, 0), math.pi / 2, 0)
  near(Vector3.angle(r, Vector3(1, 0, 0)), 90, 1e-9)
  -- zero length moves linearly
  veq(Vector3.rotateTowards(Vector3(0, 0, 0), Vector3(4, 0, 0), 0.1, 1), 1, 0, 0)

  local pos, vel = Vector3(0, 0, 0), Vector3(0, 0, 0)
  local last = 0
  for _ = 1, 200 do
    pos, vel = Vector3.smoothDamp(pos, Vector3(10, 0, 0), vel, 0.3, 1 / 60)
    assert(pos.x >= last and pos.x <= 10, 'smoothDamp overshot or went back')
    last = pos.x
  end
  near(pos.x, 10, 1e-3)
  -- one huge step lands on the target and stops
  pos, vel = Vector3.smoothDamp(Vector3(0, 0, 0), Vector3(1, 0, 0), Vector3(100, 0, 0), 0.1, 1)
  veq(pos, 1, 0, 0); veq(vel, 0, 0, 0)

  local a, b = Vector3(2, 0, 0), Vector3(0, 4, 0)
  veq(Vector3.slerp(a, b, 0), 2, 0, 0); veq(Vector3.slerp(a, b, 1), 0, 4, 0)
  veq(Vector3.slerp(a, b, 5), 0, 4, 0)
  local mid = Vector3.slerp(a, b, 0.5)
  near(mid:magnitude(), 3); near(Vector3.angle(mid, a), 45)
  local opp = Vector3.slerp(Vector3(1, 0, 0), Vector3(-1, 0, 0), 0.5)
  near(opp:magnitude(), 1); near(Vector3.angle(opp, Vector3(1, 0, 0)), 90)
end)

test('vector3 orthonormal helpers and frustum rays', function()
  local a, b, c = Vector3(2, 0, 0), Vector3(1, 1, 0), Vector3(5, 5, 5)
  Vector3.orthoNormalize(a, b, c)
  veq(a, 1, 0, 0); veq(b, 0, 1, 0); veq(c, 0, 0, 1)
  for _, v in ipairs({Vector3(0, 0, 1), Vector3(1, 2, 3), Vector3(0, 1, 0)}) do
    local p = Vector3.orthoNormalVector(v)
    near(p:magnitude(), 1); near(Vector3.dot(p, v), 0)
  end
  eq(Vector3.createFrustumRays(Vector3.forward, 60, 1, 4), nil)
  eq(Vector3.createFrustumRays(Vector3.zero, 60, 4, 4), nil)
  local rays = Vector3.createFrustumRays(Vector3.forward, 90, 3, 2)
  eq(#rays, 6)
  for _, r in ipairs(rays) do near(r:magnitude(), 1) end
  -- first ray bottom left, last top right, middle of the bottom row straight below centre
  assert(rays[1].x < 0 and rays[1].y < 0, 'first ray not bottom left')
  assert(rays[6].x > 0 and rays[6].y > 0, 'last ray not top right')
  near(rays[2].x, 0); near(Vector3.angle(rays[2], Vector3.forward), 45)
  veq(Vector3(1, 2, 3):zx(), 3, 1)
  eq(Vector3(1, 2, 3):xz()._isVector2, true)
end)

test('vector3 times quaternion rotates a copy', function()
  local q = Quaternion.fromEuler(0, 90, 0)
  local v = Vector3(0, 0, -1)
  veq(v * q, -1, 0, 0)
  veq(q * v, -1, 0, 0)
  veq(v, 0, 0, -1)
  v:mulQuat(q); veq(v, -1, 0, 0)
end)

test('vector4 operations', function()
  local a, b = Vector4(1, 2, 3, 4), Vector4(2, 2, 2, 2)
  veq(Vector4.scaled(a, b), 2, 4, 6); eq(Vector4.scaled(a, b).w, 8)
  eq(a:clone():scale(b).w, 8)
  eq(Vector4.dot(a, b), 20)
  near(Vector4.distance(a, b), math.sqrt(1 + 0 + 1 + 4))
  eq(Vector4.lerp(a, b, 0.5).w, 3)
  eq(Vector4.moveTowards(Vector4.zero, Vector4(0, 0, 0, 10), 4).w, 4)
  eq(Vector4.project(a, Vector4(0, 0, 0, 1)).w, 4)
  eq(Vector4.max(a, b).x, 2); eq(Vector4.min(a, b).w, 2)
  eq(tostring(a + b), '[3,4,5,6]')
  eq(Vector4.one.w, 1)
end)
