-- project: the playing game's scene list and gravity.
local util = require("engine/_sceneutil")
local SceneEntry = require("engine/sceneentry")

local project = {}

function project.getScenes()
  local ids = util.send("project.getScenes", {})
  local out = {}
  if type(ids) == "table" then
    for _, id in ipairs(ids) do out[#out + 1] = SceneEntry.new(id) end
  end
  return out
end

function project.getSceneByName(name)
  util.check(type(name) == "string", "name must be a string")
  local id = util.send("project.getSceneByName", { name = name })
  if type(id) ~= "string" then return nil end
  return SceneEntry.new(id)
end

-- -1 without a project.
function project.getGravity()
  local g = util.send("project.getGravity", {})
  if type(g) == "table" then return util.toVector3(g) end
  return -1
end

function project.setGravity(v)
  util.check(util.isVector3(v), "value must be of type Vector3")
  util.send("project.setGravity", { value = { x = v.x, y = v.y, z = v.z } })
end

return project
