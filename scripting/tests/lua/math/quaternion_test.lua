local t = require('testlib')
local test, eq, near, raises = t.test, t.eq, t.near, t.raises
local Vector3 = require('engine/math/vector3')
local Quaternion = require('engine/math/quaternion')

local function veq(v, x, y, z, eps)
  eps = eps or 1e-9
  near(v.x, x, eps); near(v.y, y, eps); near(v.z, z, eps)
end
-- same rotation: q and -q both count
local function sameRotation(a, b)
  near(math.abs(Quaternion.dot(a:normalized(), b:normalized())), 1, 1e-9)
end

test('quaternion defaults, identity and set', function()
  local q = Quaternion.new()
  eq(q.w, 1); eq(q.x, 0); eq(q._isQuaternion, true)
  q:set(1, 2)
  eq(q.w, 0); eq(q.z, 0)
  q:setIdentity(); eq(q.w, 1); eq(q.x, 0)
  local id = Quaternion.identity
  id.x = 5
  eq(Quaternion.identity.x, 0)
  eq(Quaternion.fromData({x = 0, y = 0, z = 0}).w, 1)
  eq(tostring(Quaternion.new(0, 0, 0, 1)), '[0,0,0,1]')
  local a = Quaternion.new(0.1, 0.2, 0.3, 0.4)
  eq(a:equals(a:clone()), true)
  eq(a:equals(Quaternion.new(0.1, 0.2, 0.3, 0.4000001)), false)
  eq(a == Quaternion.new(0.1, 0.2, 0.3, 0.4000001), true)
  local n = -a
  eq(n.w, -0.4)
end)

test('euler round trips', function()
  local cases = {
    {0, 90, 0}, {30, 0, 0}, {0, 0, 45}, {10, 20, 30}, {300, 200, 100},
    {80, 10, 20}, {0, 270, 0}, {45, 135, 350}, {-60, 0, 10},
  }
  for _, c in ipairs(cases) do
    local e = Quaternion.fromEuler(c[1], c[2], c[3]):toEulerAngles()
    for i, k in ipairs({'x', 'y', 'z'}) do
      assert(e[k] >= 0 and e[k] < 360, 'angle not folded into one turn')
    end
    -- compare as rotations, since euler triples are not unique
    sameRotation(Quaternion.fromEuler(e), Quaternion.fromEuler(c[1], c[2], c[3]))
  end
  veq(Quaternion.fromEuler(0, 90, 0):toEulerAngles(), 0, 90, 0, 1e-6)
  veq(Quaternion.fromEuler(10, 20, 30).eulerAngles, 10, 20, 30, 1e-6)
  -- at the poles z is folded into y
  local pole = Quaternion.fromEuler(90, 30, 0):toEulerAngles()
  veq(pole, 90, 30, 0, 1e-6)
  pole = Quaternion.fromEuler(-90, 40, 0):toEulerAngles()
  veq(pole, 270, 40, 0, 1e-6)
  local q = Quaternion.new():setFromEuler(Vector3(0, 0, 90))
  veq(q:mulVec3(Vector3(1, 0, 0)), 0, 1, 0)
end)

test('euler order applies z, then x, then y', function()
  local q = Quaternion.fromEuler(90, 90, 0)
  local byParts = Quaternion.fromEuler(0, 90, 0) * Quaternion.fromEuler(90, 0, 0)
  sameRotation(q, byParts)
  veq(q * Vector3(0, 0, 1), 0, -1, 0)
end)

test('angle axis, fromTo and lookRotation', function()
  local q = Quaternion.fromAngleAxis(90, Vector3(0, 5, 0))
  veq(q * Vector3(1, 0, 0), 0, 0, -1)
  local angle, axis = q:toAngleAxis()
  near(angle, 90); veq(axis, 0, 1, 0)
  angle = Quaternion.identity:toAngleAxis()
  near(angle, 0)

  local cases = {
    {Vector3(1, 0, 0), Vector3(0, 1, 0)}, {Vector3(0, 0, 2), Vector3(0, 3, 3)},
    {Vector3(1, 0, 0), Vector3(-1, 0, 0)}, {Vector3(0, 1, 0), Vector3(0, -1, 0)},
    {Vector3(1, 2, 3), Vector3(1, 2, 3)},
  }
  for _, c in ipairs(cases) do
    local r = Quaternion.fromToRotation(c[1], c[2])
    near(r:normalized().w, r.w)
    local turned = r * c[1]:normalized()
    local want = c[2]:normalized()
    veq(turned, want.x, want.y, want.z, 1e-9)
  end
  local same = Quaternion.new():setFromToRotation(Vector3(0, 1, 0), Vector3(0, 2, 0))
  eq(same.w, 1)

  local look = Quaternion.lookRotation(Vector3(1, 0, 0))
  veq(look * Vector3.forward, 1, 0, 0)
  veq(look * Vector3.up, 0, 1, 0)
  sameRotation(Quaternion.lookRotation(Vector3(0, 0, -1)), Quaternion.identity)
  -- forward along up still gives a rotation
  look = Quaternion.lookRotation(Vector3(0, 1, 0))
  veq(look * Vector3.forward, 0, 1, 0)
  raises(function() Quaternion.lookRotation(Vector3(0, 1e-7, 0)) end,
    'error input forward vector to Quaternion.lookRotation')
end)

test('interpolation, angle and inverse', function()
  local a = Quaternion.identity
  local b = Quaternion.fromEuler(0, 90, 0)
  near(Quaternion.angle(a, b), 90)
  near(Quaternion.angle(b, -b), 0)
  sameRotation(Quaternion.slerp(a, b, 0), a)
  sameRotation(Quaternion.slerp(a, b, 1), b)
  sameRotation(Quaternion.slerp(a, b, 7), b)
  near(Quaternion.angle(Quaternion.slerp(a, b, 0.5), a), 45)
  near(Quaternion.angle(Quaternion.lerp(a, b, 0.5), a), 45)
  -- the shorter way round when b is given with the other sign
  near(Quaternion.angle(Quaternion.slerp(a, -b, 0.5), a), 45)
  near(Quaternion.lerp(a, b, 0.3):normalized().w, Quaternion.lerp(a, b, 0.3).w)
  near(Quaternion.angle(Quaternion.rotateTowards(a, b, 30), a), 30)
  sameRotation(Quaternion.rotateTowards(a, b, 120), b)
  sameRotation(b * b:inverse(), Quaternion.identity)
  eq(b:inverse().w, b.w)
  veq(b:forward(), 1, 0, 0)
  raises(function() return b * 2 end, 'multiplied')
end)
