-- Event listening. Listeners live here, one table for the whole state; the
-- engine keeps, per event type, which listener ids want its events (and
-- which script instance owns each) and calls __event once per listener.

local internal = require("engine/_internal")

local events = {}

-- id -> { id, func, eventtype, once, internal, owner (instance id, "" for none) }
local listeners = {}
local nextId = 1

local function add(eventtype, func, once, isInternal)
  if type(eventtype) ~= "string" then
    error("eventtype parameter needs to be a string", 3)
  end
  if type(func) ~= "function" then
    error("func parameter needs to be a function", 3)
  end
  local id = nextId
  nextId = nextId + 1
  local l = { id = id, func = func, eventtype = eventtype, once = once, internal = isInternal }
  listeners[id] = l
  -- The engine answers the instance that owns the registration.
  l.owner = internal.sendMessage(once and "events.once" or "events.on", { eventtype = eventtype, id = id })
  return id
end

function events.on(eventtype, func)
  return add(eventtype, func, false, false)
end

function events.once(eventtype, func)
  return add(eventtype, func, true, false)
end

-- For the library's own state keeping (keys, pointer): not dropped by a
-- script's off().
function events._onInternal(eventtype, func)
  return add(eventtype, func, false, true)
end

-- Drops the calling script's listeners of the type, here and in the
-- engine; other scripts' listeners and the library's own stay.
function events.off(eventtype)
  local keep = {}
  for id, l in pairs(listeners) do
    if l.eventtype == eventtype and l.internal then
      keep[#keep + 1] = id
    end
  end
  local caller = internal.sendMessage("events.off", { eventtype = eventtype, keep = keep })
  for id, l in pairs(listeners) do
    if l.eventtype == eventtype and not l.internal and (caller == nil or l.owner == caller) then
      listeners[id] = nil
    end
  end
end

function events.emitExternal(eventtype, value)
  internal.sendMessage("events.emitExternal", { type = eventtype, value = value })
end

-- __event: one event for one listener.
function events._dispatch(event, listenerId)
  local l = listeners[listenerId]
  if l == nil then
    return
  end
  if l.once then
    listeners[l.id] = nil
  end
  if type(event) == "table" and type(event.handle) == "table" and event.handle._isHandle == true then
    event.object = require("engine/handle").createObject(event.handle)
  end
  l.func(event)
end

-- __clearEvents: forget every listener, here and in the engine.
function events._clear()
  local types = {}
  for _, l in pairs(listeners) do
    types[l.eventtype] = true
  end
  for eventtype in pairs(types) do
    internal.sendMessage("events.off", { eventtype = eventtype })
  end
  listeners = {}
end

function events._init()
  listeners = {}
  nextId = 1
end

-- Listeners of scripts; the library's own (keys, pointer) are made anew
-- by every __init and do not count.
function events._count()
  local n = 0
  for _, l in pairs(listeners) do
    if not l.internal then
      n = n + 1
    end
  end
  return n
end

function events._debugStats()
  return { listeners = tableLength(listeners), nextId = nextId }
end

return events
