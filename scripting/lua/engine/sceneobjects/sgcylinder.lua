-- SgCylinder: the Cylinder scene node.
local SceneObject = require("engine/sceneobject")

local SgCylinder = SceneObject._defineType("SgCylinder", "sceneobject", { receiveShadow = false, castShadow = false, radiusTop = 1, radiusBottom = 1, radialSegments = 8, height = 1, heightSegments = 1, openEnded = false, thetaStart = 0, thetaLength = 360 })

return SgCylinder
