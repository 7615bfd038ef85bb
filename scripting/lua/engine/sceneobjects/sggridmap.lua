-- SgGridMap: the GridMap scene node.
local SceneObject = require("engine/sceneobject")

local SgGridMap = SceneObject._defineType("SgGridMap", "sceneobject", { receiveShadow = false, castShadow = false })

return SgGridMap
