-- SgCircleShadow: the CircleShadow scene node.
local SceneObject = require("engine/sceneobject")

local SgCircleShadow = SceneObject._defineType("SgCircleShadow", "sceneobject", { receiveShadow = false, castShadow = false, size = 1, strength = 1 })

return SgCircleShadow
