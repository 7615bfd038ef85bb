-- SgTorus: the Torus scene node.
local SceneObject = require("engine/sceneobject")

local SgTorus = SceneObject._defineType("SgTorus", "sceneobject", { receiveShadow = false, castShadow = false, radius = 1, tube = 0.4, radialSegments = 8, tubularSegments = 16, arc = 360 })

return SgTorus
