-- SgSphere: the Sphere scene node.
local SceneObject = require("engine/sceneobject")

local SgSphere = SceneObject._defineType("SgSphere", "sceneobject", { receiveShadow = false, castShadow = false, radius = 1, widthSegments = 8, heightSegments = 6, phiStart = 0, phiLength = 360, thetaStart = 0, thetaLength = 360 })

return SgSphere
