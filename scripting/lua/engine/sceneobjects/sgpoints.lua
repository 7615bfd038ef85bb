-- SgPoints: the Points scene node.
local SceneObject = require("engine/sceneobject")

local SgPoints = SceneObject._defineType("SgPoints", "sceneobject", {  })

return SgPoints
