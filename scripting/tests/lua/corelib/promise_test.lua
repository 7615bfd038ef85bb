-- Promise chains, all, adoption, await and uncaught rejections. The queue
-- runs when the engine ticks; here the tests process it themselves.
local t = require("testlib")
local test, eq, near, raises = t.test, t.eq, t.near, t.raises
local Promise = require("engine/promise")

local function settled(value)
  return Promise.new(function(resolve) resolve(value) end)
end

local function failed(reason)
  return Promise.new(function(_, reject) reject(reason) end)
end

-- A promise settled later by the test, through its captured functions.
local function deferred()
  local d = {}
  d.promise = Promise.new(function(resolve, reject) d.resolve, d.reject = resolve, reject end)
  return d
end

local function outcome(p)
  local o = {}
  p:next(function(v) o.value = v end, function(r) o.reason = r end)
  return o
end

test("next chains values; callbacks of pending promises wait for the queue", function()
  local d = deferred()
  local o = outcome(d.promise:next(function(v) return v + 1 end):next(function(v) return v * 10 end))
  d.resolve(1)
  eq(o.value, nil)
  Promise._processQueue()
  eq(o.value, 20)
end)

test("the queue runs callbacks oldest promise first and passes false values on", function()
  local order = {}
  local older, newer = deferred(), deferred()
  older.promise:next(function(v) order[#order + 1] = "older:" .. tostring(v) end)
  newer.promise:next(function(v) order[#order + 1] = "newer:" .. tostring(v) end)
  newer.resolve(false)
  older.resolve(true)
  Promise._processQueue()
  eq(table.concat(order, " "), "older:true newer:false")
end)

test("callbacks on settled promises run at once", function()
  local o = outcome(settled(5):next(function(v) return v .. "!" end))
  eq(o.value, "5!")
end)

test("a failing callback rejects; catch recovers; missing callbacks pass on", function()
  local o = outcome(settled(1):next(function() error("bad step", 0) end):next(function() return "skipped" end))
  eq(o.reason, "bad step")
  local r = outcome(failed("no"):next(function() return "skipped" end):catch(function(reason) return "fixed " .. reason end))
  eq(r.value, "fixed no")
end)

test("a callback returning a promise passes its outcome on", function()
  local inner = deferred()
  local o = outcome(settled(1):next(function() return inner.promise end))
  inner.resolve("inner value")
  Promise._processQueue()
  eq(o.value, "inner value")
end)

test("resolving with a promise that later rejects rejects with its reason", function()
  local later = deferred()
  local p = Promise.new(function(resolve) resolve(later.promise) end)
  local o = outcome(p)
  eq(p.status, "pending")
  later.reject("late failure")
  Promise._processQueue()
  eq(o.reason, "late failure")
end)

test("settling is once; resolving with itself rejects", function()
  local d = deferred()
  d.resolve(1) d.resolve(2) d.reject("x")
  eq(d.promise.value, 1) eq(d.promise.status, "fulfilled")
  local s = deferred()
  s.resolve(s.promise)
  eq(s.promise.status, "rejected")
  eq(s.promise.reason, "Cannot resolve promise with itself")
  local thrown = Promise.new(function() error("executor failed", 0) end)
  eq(thrown.reason, "executor failed")
  Promise._processQueue()
end)

test("all: empty list, values in input order, first rejection", function()
  eq(#outcome(Promise.all({})).value, 0)
  local a, b = deferred(), deferred()
  local o = outcome(Promise.all({ a.promise, b.promise, "plain" }))
  b.resolve("B") a.resolve("A")
  Promise._processQueue()
  eq(o.value[1], "A") eq(o.value[2], "B") eq(o.value[3], "plain")
  local pending = deferred()
  local r = outcome(Promise.all({ failed("first"), pending.promise }))
  Promise._processQueue()
  eq(r.reason, "first")
  pending.resolve(0)
  Promise._processQueue()
end)

test("await answers settled values and raises reasons", function()
  eq(await(settled(42)), 42)
  eq(settled("x"):await(), "x")
  eq(Promise.awaitAll({ settled(1), settled(2) })[2], 2)
  local ok, err = pcall(await, failed("the reason"))
  eq(ok, false) eq(err, "the reason")
  raises(function() await({}) end, "A valid promise needs to be passed to await.")
  raises(function() Promise.new(5) end, "Promise.new() expects a function or a string handle")
  Promise._processQueue()
end)

test("a rejection nobody handles is reported once", function()
  local console = require("engine/console")
  local original = console.error
  local reported = {}
  console.error = function(text) reported[#reported + 1] = text end
  failed("lost")
  local handled = failed("seen")
  handled:catch(function() end)
  Promise._processQueue()
  Promise._processQueue()
  console.error = original
  eq(#reported, 1)
  eq(reported[1], "Uncaught rejection! -> lost")
end)

test("engine promises settle through __promise; early settlements are kept", function()
  local p = Promise.new("ENGINE-1")
  local o = outcome(p)
  Promise._settle({ type = "resolved", _handle = "ENGINE-1", value = 7 })
  eq(o.value, 7)
  Promise._settle({ type = "rejected", _handle = "ENGINE-2", error = "too soon" })
  local early = outcome(Promise.new("ENGINE-2"))
  Promise._processQueue()
  eq(early.reason, "too soon")
  -- unknown and repeated settlements change nothing
  Promise._settle({ type = "resolved", _handle = "ENGINE-1", value = 8 })
  eq(p.value, 7)
end)

test("System.sleep resolves through the engine and await waits for it", function()
  local System = require("engine/system")
  local before = System.getPerformanceNow()
  local value = await(System.sleep(20))
  eq(value, nil)
  eq(System.getPerformanceNow() - before >= 20, true)
end)
