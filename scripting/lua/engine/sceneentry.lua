-- SceneEntry: one scene of the project's scene list.
local Class = require("engine/class")
local util = require("engine/_sceneutil")

local SceneEntry = Class.new()
SceneEntry._type = "SceneEntry"
SceneEntry._isSceneEntry = true

function SceneEntry:__new(id)
  util.check(type(id) == "string", "id must be a string")
  rawset(self, "_id", id)
end

local function msg(self, func, payload)
  util.check(type(self) == "table" and type(rawget(self, "_id")) == "string", "self is not a SceneEntry")
  payload = payload or {}
  payload.id = rawget(self, "_id")
  return util.send("sceneentry." .. func, payload)
end

function SceneEntry:getId() return rawget(self, "_id") end
function SceneEntry:setLoaded(v) msg(self, "setLoaded", { value = v and true or false }) end
function SceneEntry:setActivated(v) msg(self, "setActivated", { value = v and true or false }) end
function SceneEntry:load() self:setLoaded(true) end
function SceneEntry:unload() self:setLoaded(false) end
function SceneEntry:activate() self:setActivated(true) end
function SceneEntry:deactivate() self:setActivated(false) end
function SceneEntry:isLoaded() return msg(self, "isLoaded") == true end
function SceneEntry:isActive() return msg(self, "isActive") == true end

return SceneEntry
