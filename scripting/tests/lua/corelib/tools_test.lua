-- dump, the list helpers and toType.
local t = require("testlib")
local test, eq, near, raises = t.test, t.eq, t.near, t.raises
local tools = require("engine/tools")

test("dump: flat, formatted, depth limit and cycles", function()
  eq(dump(5), "5")
  eq(dump("x"), "x")
  eq(dump({ 1, b = "t" }), '{[1] = 1,["b"] = t,}')
  eq(dump({ a = { 1 } }, true), '{\n  ["a"] = {\n    [1] = 1,\n  },\n}')
  eq(dump({ a = { b = { c = 1 } } }, false, 1), '{["a"] = {...},}')
  local loop = { name = "l" }
  loop.self = loop
  eq(dump(loop), '{["name"] = l,["self"] = {...},}')
  eq(tools.dump, dump)
end)

test("isValueInTable and validateArrayOfStrings", function()
  eq(tools.isValueInTable({ "a", "b" }, "b"), true)
  eq(tools.isValueInTable({ "a" }, "c"), false)
  eq(tools.validateArrayOfStrings({ "a", "b" }), true)
  raises(function() tools.validateArrayOfStrings(3) end, "Expected an array (table) of strings, got number")
  raises(function() tools.validateArrayOfStrings({ "a", 2 }) end, "Element at index 2 is not a string (got number)")
end)

test("toType converts plain engine values by type name", function()
  local cases = {
    { "12.5", "Float", 12.5 },
    { 3, "Integer", 3 },
    { 7, "String", "7" },
    { true, "Boolean", true },
    { false, "Boolean", false },
    { nil, "Boolean", false },
    { "same", "Tags", "same" },
    { "same", "SomethingElse", "same" },
    { nil, "Item", nil },
  }
  for _, c in ipairs(cases) do
    eq(toType(c[1], c[2]), c[3])
  end
end)

-- The math and colour classes come with the math part of the library.
local hasMath = type(package.loaded["engine/math/vector3"] or select(2, pcall(require, "engine/math/vector3"))) == "table"
if hasMath then
  test("toType builds vectors, quaternions and colours with missing parts filled", function()
    local v = toType({ x = 1, y = 2 }, "Vector3d")
    eq({ v.x, v.y, v.z }, { 1, 2, 0 })
    local v2 = toType({ x = 5 }, "Vector2d")
    eq({ v2.x, v2.y }, { 5, 0 })
    local q = toType({ w = 1 }, "Quaternion")
    eq({ q.x, q.y, q.z, q.w }, { 0, 0, 0, 1 })
    local c = toType({ r = 255 }, "Color")
    eq({ c.r, c.g, c.b, c.a }, { 255, 0, 0, 1 })
  end)
end
