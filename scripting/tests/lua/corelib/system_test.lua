-- Interpolations over ticks, times and device answers.
local t = require("testlib")
local test, eq, near, raises = t.test, t.eq, t.near, t.raises
local System = require("engine/system")

test("interpolate rises to exactly the target, then calls done once and stops", function()
  local values, done = {}, 0
  System.interpolate(0, 10, 2, function(v) values[#values + 1] = v end, function() done = done + 1 end)
  for _ = 1, 6 do System._tick(0.5) end
  eq(#values, 4)
  near(values[1], 2.5, 1e-9) near(values[3], 7.5, 1e-9)
  eq(values[4], 10)
  eq(done, 1)
end)

test("interpolations: zero duration ends at the next tick; a failing callback is dropped", function()
  local last
  System.interpolate(3, 4, 0, function(v) last = v end)
  System._tick(0)
  eq(last, 4)
  local calls = 0
  System.interpolate(0, 1, 1, function() calls = calls + 1 error("broken") end)
  System.interpolate(0, 1, 1, function() end)
  System._tick(0.25)
  System._tick(0.25)
  eq(calls, 1)
  raises(function() System.interpolate(0, 1, 1, "not a function") end, "callback")
  eq(System._debugStats().interpolations, 1)
  System._init()
  eq(System._debugStats().interpolations, 0)
end)

test("frame times come from the last update; device answers", function()
  System._setTimes({ time = 100, deltaTime = 16, gameTime = 90, deltaGameTime = 15, deltaGameTimeSmooth = 14 })
  eq(System.getTime(), 100) eq(System.getDeltaTime(), 16)
  eq(System.getGameTime(), 90) eq(System.getDeltaGameTime(), 15)
  eq(System.getDeviceType(), "Desktop")
  eq(System.getUserAgentName(), "Unknown")
  eq(System.isMobileDevice(), false)
  eq(System.getUserAgentString():find("Quillora", 1, true) ~= nil, true)
  raises(function() System.sleep("soon") end, "milliseconds")
  System._init()
  eq(System.getTime(), 0)
end)
