-- SgPlane: the Plane scene node.
local SceneObject = require("engine/sceneobject")

local SgPlane = SceneObject._defineType("SgPlane", "sceneobject", { receiveShadow = false, castShadow = false, width = 1, height = 1, widthSegments = 1, heightSegments = 1 })

return SgPlane
