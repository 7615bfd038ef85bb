-- SgRing: the Ring scene node.
local SceneObject = require("engine/sceneobject")

local SgRing = SceneObject._defineType("SgRing", "sceneobject", { receiveShadow = false, castShadow = false, innerRadius = 0.5, outerRadius = 1, thetaSegments = 8, phiSegments = 1, thetaStart = 0, thetaLength = 360 })

return SgRing
