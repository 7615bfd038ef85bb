-- Listener bookkeeping on the Lua side (delivery through the engine is
-- tested from C++, where events can be pushed).
local t = require("testlib")
local test, eq, near, raises = t.test, t.eq, t.near, t.raises
local events = require("engine/events")
local keys = require("engine/keys")

test("on/once register listeners; __event delivers and forgets once-listeners", function()
  local plain, once = 0, 0
  local idPlain = events.on("custom", function(e) plain = plain + e.n end)
  local idOnce = events.once("custom", function(e) once = once + e.n end)
  events._dispatch({ n = 1 }, idPlain) events._dispatch({ n = 1 }, idOnce)
  events._dispatch({ n = 2 }, idPlain) events._dispatch({ n = 2 }, idOnce)
  eq(plain, 3) eq(once, 1)
  -- unknown listener ids are ignored
  events._dispatch({ n = 5 }, 99999)
  eq(events._count(), 1)
  events.off("custom")
  events._dispatch({ n = 4 }, idPlain)
  eq(plain, 3)
  eq(events._count(), 0)
  raises(function() events.on("custom", 5) end, "func parameter needs to be a function")
end)

test("key constants", function()
  eq(keys.A, "KeyA") eq(keys.Z, "KeyZ") eq(keys.Space, "Space") eq(keys.F24, "F24") eq(keys.Digit0, "Digit0")
  local n = 0
  for _, v in pairs(keys) do if type(v) == "string" then n = n + 1 end end
  eq(n, 119)
  eq(keys.isPressed("KeyQ"), false)
  eq(keys.areAllPressed({}), true) eq(keys.isOnePressed({}), false)
end)
