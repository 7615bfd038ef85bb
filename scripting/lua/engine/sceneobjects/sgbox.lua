-- SgBox: the Box scene node.
local SceneObject = require("engine/sceneobject")

local SgBox = SceneObject._defineType("SgBox", "sceneobject", { receiveShadow = false, castShadow = false, size = { x = 1, y = 1, z = 1 }, segments = { x = 1, y = 1, z = 1 } })

return SgBox
