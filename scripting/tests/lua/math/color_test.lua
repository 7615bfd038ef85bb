local t = require('testlib')
local test, eq, near, raises = t.test, t.eq, t.near, t.raises
local Color = require('engine/data/color')
local data = require('engine/data')

local function ceq(c, r, g, b, a, eps)
  eps = eps or 1e-9
  near(c.r, r, eps); near(c.g, g, eps); near(c.b, b, eps); near(c.a, a, eps)
end

test('construction, constants and text form', function()
  eq(data.Color, Color)
  ceq(Color.new(1, 2, 3), 1, 2, 3, 1); ceq(Color:new(1, 2, 3, 0.5), 1, 2, 3, 0.5)
  local cases = {{nil, 2, 3, 'r is not a number'}, {1, '2', 3, 'g is not a number'}, {1, 2, nil, 'b is not a number'}}
  for _, c in ipairs(cases) do raises(function() Color.new(c[1], c[2], c[3]) end, c[4]) end
  ceq(Color.gray, 128, 128, 128, 1); ceq(Color.clear, 0, 0, 0, 0); ceq(Color.magenta, 255, 0, 255, 1)
  local red = Color.red
  red.g = 9
  eq(Color.red.g, 0)
  eq(tostring(Color.new(255, 128, 0, 0.5)), 'RGBA(255.000000,128.000000,0.000000,0.500000)')
  local d = Color.new(1, 2, 3):toData()
  eq(getmetatable(d), nil); eq(d.a, 1)
end)

test('hex in and out', function()
  ceq(Color.fromHex('#ff8000'), 255, 128, 0, 1)
  ceq(Color.fromHex('00FF10'), 0, 255, 16, 1)
  eq(Color.fromHex('#ff8000'):toHex(), '#FF8000')
  eq(Color.new(300, -5, 127.6):toHex(), '#FF0080')
  for _, bad in ipairs({'#fff', 'gg0000', '#ff80001', '', 12}) do
    raises(function() Color.fromHex(bad) end, 'Hex string must be 6 characters (RRGGBB)')
  end
end)

test('hsv, grey and in-place changes', function()
  local cases = {
    {Color.red, 0, 1, 1}, {Color.green, 120, 1, 1}, {Color.blue, 240, 1, 1},
    {Color.white, 0, 0, 1}, {Color.black, 0, 0, 0}, {Color.new(255, 0, 128), 329.88235294117646, 1, 1},
  }
  for i, c in ipairs(cases) do
    local h, s, v = c[1]:toHsv()
    near(h, c[2], 1e-9); near(s, c[3]); near(v, c[4])
    -- and back again, to whole numbers
    local back = Color.new(0, 0, 0, 0.25):setFromHsv(h, s, v)
    ceq(back, c[1].r, c[1].g, c[1].b, 0.25)
  end
  ceq(Color.red:shiftHue(120), 0, 255, 0, 1)
  ceq(Color.red:shiftHue(-120), 0, 0, 255, 1)
  near(Color.new(100, 200, 50):toGreyScale(), 0.299 * 100 + 0.587 * 200 + 0.114 * 50)
  ceq(Color.new(300, -1, 20, 2):clamp(), 255, 0, 20, 1)
  ceq(Color.new(200, 100, 50, 0.5):premultiplyAlpha(), 100, 50, 25, 1)
  ceq(Color.new(0, 55, 255, 0.3):invert(), 255, 200, 0, 0.3)
end)

test('lerp, gradients and operators', function()
  local a, b = Color.new(0, 0, 0, 0), Color.new(100, 200, 50, 1)
  ceq(Color:lerp(a, b, 0.5), 50, 100, 25, 0.5)
  ceq(Color.red:lerp(a, b, 3), 100, 200, 50, 1)
  ceq(a + b, 100, 200, 50, 1); ceq(b - b, 0, 0, 0, 0)
  ceq(b * 2, 200, 400, 100, 2); ceq(2 * b, 200, 400, 100, 2)
  ceq(b * Color.new(1, 0.5, 2, 0.5), 100, 100, 100, 0.5); ceq(b / 2, 50, 100, 25, 0.5)
  eq(Color.new(1, 2, 3) == Color.new(1, 2, 3), true)
  eq(Color.new(1, 2, 3) == Color.new(1, 2, 3.0000001), false)
  eq(Color.new(1, 2, 3):equals(Color.new(1, 2, 3, 1)), true)
  raises(function() return b * 'x' end, 'multiplied')

  local g = Color.Gradient.new({{1, Color.white}, {0, Color.black}})
  g:addStop(0.5, Color.red)
  ceq(g:evaluate(-1), 0, 0, 0, 1); ceq(g:evaluate(0.25), 127.5, 0, 0, 1)
  ceq(g:evaluate(0.75), 255, 127.5, 127.5, 1); ceq(g:evaluate(2), 255, 255, 255, 1)
  ceq(Color.Gradient.new():evaluate(0.5), 0, 0, 0, 0)
  raises(function() g:addStop(0.3, {r = 1}) end, 'not a Color')
end)
