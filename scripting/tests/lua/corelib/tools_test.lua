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
