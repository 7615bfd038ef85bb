-- SgSky: the Sky scene node.
local SceneObject = require("engine/sceneobject")

local SgSky = SceneObject._defineType("SgSky", "sceneobject", { receiveShadow = false, castShadow = false, size = 1000, turbidity = 10, rayleigh = 2, mieCoefficient = 0.005, mieDirectionalG = 0.8, inclination = 0.49, azimuth = 0.25 })

return SgSky
