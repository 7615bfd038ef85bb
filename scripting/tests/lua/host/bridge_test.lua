local t = require("testlib")
local _internal = require("engine/_internal")

t.test("pack and unpack keep values", function()
  local cases = {
    { 0 }, { 127 }, { 128 }, { 65536 }, { -1 }, { 1.5 }, { "text" }, { true }, { false },
    { { 1, 2, 3 } }, { { a = 1, b = { c = "d" } } }, { {} }, { string.rep("x", 300) },
  }
  for _, case in ipairs(cases) do
    t.eq(_internal.unpack(_internal.pack(case[1])), case[1])
  end
end)

t.test("non-negative integers are packed short and unsigned", function()
  t.eq(#_internal.pack(5), 1)
  t.eq(_internal.pack(200):byte(1), 0xcc)
  t.eq(_internal.pack(-3):byte(1), 0xcb) -- a 64-bit float
  t.eq(_internal.pack({}):byte(1), 0x90) -- empty table is an empty array
end)

t.test("unpacking bad data raises an error", function()
  t.raises(function() _internal.unpack("\xdc\xff\xff") end, "invalid MessagePack data")
  t.raises(function() _internal.pack(print) end, "cannot encode a value of type function")
end)

t.test("randomHex8 gives eight upper-case hex digits", function()
  for _ = 1, 20 do
    t.truthy(_internal.randomHex8():match("^[0-9A-F]+$") and #_internal.randomHex8() == 8)
  end
end)

t.test("5.3 math functions are there", function()
  t.near(math.atan2(1, 1), math.pi / 4)
  t.near(math.log10(1000), 3)
  local m, e = math.frexp(8)
  t.eq({ m, e }, { 0.5, 4 })
  t.eq(math.ldexp(0.5, 4), 8.0)
end)

t.test("only safe libraries are open", function()
  t.eq(io, nil)
  t.eq(os.execute, nil)
  t.eq(os.getenv, nil)
  t.eq(dofile, nil)
  t.eq(package.loadlib, nil)
  t.truthy(os.time() > 0 and os.clock() >= 0 and os.date("%Y"))
  t.eq(debug.sethook, nil)
  t.raises(function() assert(load(string.dump(function() end))) end, "attempt to load a binary chunk")
end)

t.test("reset statistics print without failing", function()
  __printResetStats()
  __printDeepResetStats()
  t.truthy(__hostStats().registry > 0)
end)

t.test("require loads built-in modules once and reports missing ones", function()
  t.eq(require("engine/_internal"), _internal)
  local err = t.raises(function() require("engine/no_such_module") end, "module 'engine/no_such_module' not found:")
  t.truthy(err:find("module not found: 'engine/no_such_module'", 1, true))
  t.raises(function() require(42) end, "string expected")
end)
