-- Game controllers as the engine sees them.

local internal = require("engine/_internal")

local controllers = {}

function controllers.getCount()
  return internal.sendMessage("controllers.getCount", {}) or 0
end

function controllers.getList()
  return internal.sendMessage("controllers.getList", {}) or {}
end

-- {id, connected, buttons, axes, mapping}, or nil for an unknown id.
function controllers.getInfo(id)
  return internal.sendMessage("controllers.getInfo", { id = id })
end

return controllers
