-- Engine calls are yields of the running coroutine. A script's own
-- coroutine would swallow them, so resume relays every engine yield (and a
-- debugger stop) up to the enclosing coroutine and hands the answer back.

local rawResume = coroutine.resume
local rawYield = coroutine.yield
local rawStatus = coroutine.status
local rawCreate = coroutine.create
local pack, unpack = table.pack, table.unpack

local function isEngineYield(r)
  local first = r[2]
  if type(first) == "table" and rawget(first, "__engine_call") then
    return true
  end
  local inBreak = rawget(_G, "__isInBreakpoint")
  return inBreak ~= nil and inBreak() == true
end

local function relayResume(co, ...)
  local r = pack(rawResume(co, ...))
  -- Without an enclosing coroutine there is nobody to relay to: the caller
  -- gets the yield as it is.
  while r[1] and rawStatus(co) == "suspended" and coroutine.isyieldable() and isEngineYield(r) do
    local answer = pack(rawYield(unpack(r, 2, r.n)))
    r = pack(rawResume(co, unpack(answer, 1, answer.n)))
  end
  return unpack(r, 1, r.n)
end

coroutine.resume = relayResume

coroutine.wrap = function(fn)
  local co = rawCreate(fn)
  return function(...)
    local r = pack(relayResume(co, ...))
    if not r[1] then
      error(r[2], 0)
    end
    return unpack(r, 2, r.n)
  end
end

local Class = require("engine/class")

-- Co(func, options): a coroutine wrapper that runs func(wrapper, ...).
local function Co(func, options)
  if type(func) ~= "function" then
    error("Co() expects a function", 2)
  end
  options = options or {}
  local wrapper = {}
  local co = rawCreate(function(...)
    return func(wrapper, ...)
  end)

  function wrapper.resume(_, ...)
    local r = pack(relayResume(co, ...))
    if not r[1] then
      if options.nothrow then
        print("[Coroutine Error]: " .. tostring(r[2]))
      else
        error(r[2], 0)
      end
    end
    return unpack(r, 1, r.n)
  end

  function wrapper.yield(_, ...)
    return rawYield(...)
  end

  function wrapper.status()
    return rawStatus(co)
  end

  function wrapper.raw()
    return co
  end

  Class.__setmetatable(wrapper, {
    __call = function(self, ...)
      return self:resume(...)
    end,
  })

  if options.start then
    return wrapper:resume()
  end
  return wrapper
end

_G.Co = Co
return Co
