-- Times of the current frame, timers, interpolations and device info.
-- Times are in milliseconds, durations of interpolations in seconds.

local internal = require("engine/_internal")
local Promise = require("engine/promise")

local System = {}

local timing = { time = 0, deltaTime = 0, gameTime = 0, deltaGameTime = 0, deltaGameTimeSmooth = 0 }
local interpolations = {}

function System.getTime()
  return timing.time
end

function System.getDeltaTime()
  return timing.deltaTime
end

function System.getGameTime()
  return timing.gameTime
end

function System.getDeltaGameTime()
  return timing.deltaGameTime
end

function System.getDeltaGameTimeSmooth()
  return timing.deltaGameTimeSmooth
end

function System.getPerformanceNow()
  return internal.sendMessage("system.getPerformanceNow", {})
end

-- An engine promise fulfilled after `ms` milliseconds.
function System.sleep(ms)
  if type(ms) ~= "number" then
    error("System.sleep() expects a number of milliseconds", 2)
  end
  local handle = internal.sendMessage("system.sleep", { ms = ms })
  if type(handle) ~= "string" then
    error("System.sleep(): the engine gave no promise", 2)
  end
  return Promise.new(handle)
end

-- Calls callback with values from start to target over durationSeconds,
-- one call per tick, then doneCallback. Works for anything with + - *.
function System.interpolate(start, target, durationSeconds, callback, doneCallback)
  if type(callback) ~= "function" then
    error("System.interpolate() needs a callback function", 2)
  end
  if type(durationSeconds) ~= "number" then
    error("System.interpolate() needs a duration in seconds", 2)
  end
  local entry = {
    start = start,
    target = target,
    duration = durationSeconds,
    callback = callback,
    doneCallback = doneCallback,
    elapsed = 0,
  }
  interpolations[#interpolations + 1] = entry
  return entry
end

local function removeEntry(e)
  for j = 1, #interpolations do
    if interpolations[j] == e then
      table.remove(interpolations, j)
      return
    end
  end
end

-- __tick: advance every interpolation by the frame delta in seconds.
function System._tick(deltaSeconds)
  local dt = tonumber(deltaSeconds) or 0
  for i = #interpolations, 1, -1 do
    local e = interpolations[i]
    if e ~= nil then
      e.elapsed = e.elapsed + dt
      -- A zero (or negative) duration finishes at the first tick.
      local t = 1
      if e.duration > 0 then
        t = math.min(e.elapsed / e.duration, 1)
      end
      local ok, err
      if t >= 1 then
        -- Removed before the callbacks, which may start new interpolations.
        removeEntry(e)
        ok, err = pcall(e.callback, e.target)
        if ok and type(e.doneCallback) == "function" then
          ok, err = pcall(e.doneCallback)
        end
      else
        ok, err = pcall(e.callback, e.start + (e.target - e.start) * t)
        if not ok then
          -- It would fail again every frame.
          removeEntry(e)
        end
      end
      if not ok then
        print("System.interpolate() callback failed: " .. tostring(err))
      end
    end
  end
end

-- __update: the times of this frame.
function System._setTiming(t)
  if type(t) ~= "table" then
    return
  end
  for k in pairs(timing) do
    if type(t[k]) == "number" then
      timing[k] = t[k]
    end
  end
end

System._setTimes = System._setTiming

function System._init()
  interpolations = {}
  timing = { time = 0, deltaTime = 0, gameTime = 0, deltaGameTime = 0, deltaGameTimeSmooth = 0 }
end

function System._debugStats()
  return { interpolations = #interpolations }
end

function System.getUserAgentString()
  return internal.sendMessage("system.getUserAgentString", {}) or ""
end

function System.getUserAgentName()
  return internal.sendMessage("system.getUserAgentName", {}) or "Unknown"
end

function System.isMobileDevice()
  return internal.sendMessage("system.isMobileDevice", {}) == true
end

function System.isTouchDevice()
  return internal.sendMessage("system.isTouchDevice", {}) == true
end

function System.getDeviceType()
  return internal.sendMessage("system.getDeviceType", {}) or "Desktop"
end

return System
