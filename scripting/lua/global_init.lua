-- Global init code: run once per Lua state. Defines the hooks the engine
-- calls (__init, __update, __event, __promise, __tick, ...); each forwards
-- to the module that owns the behaviour. A module that is not there leaves
-- its part of a hook undone, so the host runs with any subset of modules.
local _internal = require("engine/_internal")

local loaded = {}
local function module(name)
  local m = loaded[name]
  if m ~= nil then return m or nil end
  local ok, value = pcall(require, name)
  if ok and type(value) == "table" then
    loaded[name] = value
    return value
  end
  if not ok and not tostring(value):find("not found", 1, true) then
    print("ERROR: loading " .. name .. " failed: " .. tostring(value))
  end
  loaded[name] = false
  return nil
end

local function call(name, fn, ...)
  local m = module(name)
  if m and type(m[fn]) == "function" then return m[fn](...) end
end

for _, name in ipairs({ "engine/class", "engine/property", "engine/behaviour", "engine/promise", "engine/tools",
                        "engine/_coroutine" }) do
  module(name)
end

local fetch = _internal.fetchAndUnpack

function __init()
  call("engine/events", "_init")
  call("engine/keys", "_init")
  call("engine/pointer", "_init")
  call("engine/system", "_init")
  call("engine/promise", "_init")
end

function __update(data, len)
  local msg = fetch(data, len) or {}
  local timing = msg.timing or {}
  call("engine/system", "_setTiming", timing)
  if msg.renderer then call("engine/renderer", "_setSize", msg.renderer.width, msg.renderer.height) end
  call("engine/behaviour", "_updateAll", timing.deltaGameTime or 0, timing.deltaGameTimeSmooth or 0)
end

function __render()
  call("engine/behaviour", "_renderAll")
end

function __rendergui()
  call("engine/behaviour", "_renderguiAll")
end

function __setActiveBehaviours(data, len)
  call("engine/behaviour", "_setActive", fetch(data, len) or {})
end

function __event(data, len)
  local msg = fetch(data, len) or {}
  call("engine/events", "_dispatch", msg.event, msg.listenerId)
end

function __promise(data, len)
  call("engine/promise", "_settle", fetch(data, len) or {})
end

function __tick(data, len)
  local delta = fetch(data, len) or 0
  call("engine/promise", "_processQueue")
  call("engine/system", "_tick", delta / 1000)
end

function __clearBehaviours()
  call("engine/behaviour", "_clearBehaviours")
end

function __clearEvents()
  call("engine/events", "_clear")
end

function __testmemory()
  collectgarbage("collect")
  print(string.format("Lua memory: %.2f MiB", collectgarbage("count") / 1024))
end

local function countTable(t)
  local n = 0
  if type(t) == "table" then
    for _ in pairs(t) do n = n + 1 end
  end
  return n
end

local function resetStats(data, len, deep)
  local msg = fetch(data, len) or {}
  local stats = call("engine/behaviour", "_debugStats") or {}
  local events = module("engine/events")
  local promise = module("engine/promise")
  local lines = {
    "Reset stats" .. (msg.phase and (" (" .. tostring(msg.phase) .. ")") or "") .. ":",
    "  behaviours: " .. tostring(stats.behaviours or 0),
    "  nodes: " .. tostring(stats.nodes or 0),
    "  listeners: " .. tostring(events and events._count and events._count() or 0),
    "  promises: " .. tostring(promise and promise._count and promise._count() or 0),
    "  registry entries: " .. tostring(__hostStats().registry),
    "  loaded modules: " .. tostring(countTable(package.loaded)),
  }
  if deep then
    for name in pairs(package.loaded) do lines[#lines + 1] = "    " .. tostring(name) end
  end
  print(table.concat(lines, "\n"))
end

function __printResetStats(data, len) resetStats(data, len, false) end
function __printDeepResetStats(data, len) resetStats(data, len, true) end

function __testperformance()
  local t0 = os.clock()
  local x = 0
  for i = 1, 1000000 do x = x + i % 7 end
  print(string.format("Lua performance: 1M iterations in %.1f ms", (os.clock() - t0) * 1000))
end

function __helloworld()
  print("Hello world from Lua " .. _VERSION)
end

function __assertTrace(condition, message)
  if not condition then
    error(debug.traceback(tostring(message), 2), 2)
  end
  return condition
end

require("engine/console")
