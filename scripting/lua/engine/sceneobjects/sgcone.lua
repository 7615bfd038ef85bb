-- SgCone: the Cone scene node.
local SceneObject = require("engine/sceneobject")

local SgCone = SceneObject._defineType("SgCone", "sceneobject", { receiveShadow = false, castShadow = false, radius = 1, height = 1, radialSegments = 8, heightSegments = 1, openEnded = false, thetaStart = 0, thetaLength = 360 })

return SgCone
