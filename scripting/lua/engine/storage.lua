-- Persistent key-value storage of the playing game; values survive
-- restarts of the application.

local internal = require("engine/_internal")
local Promise = require("engine/promise")

local storage = {}

local function checkKey(key)
  if type(key) ~= "string" then
    error("storage key must be a string", 3)
  end
end

local function resolved(value)
  return Promise.new(function(resolve)
    resolve(value)
  end)
end

function storage.get(key)
  checkKey(key)
  return resolved(internal.sendMessage("storage.get", { key = key }))
end

function storage.set(key, value)
  checkKey(key)
  internal.sendMessage("storage.set", { key = key, value = value })
end

function storage.remove(key)
  checkKey(key)
  internal.sendMessage("storage.remove", { key = key })
end

function storage.clear()
  internal.sendMessage("storage.clear", {})
end

function storage.keys()
  return resolved(internal.sendMessage("storage.keys", {}) or {})
end

return storage
