-- SgLightsource: a light.
local SceneObject = require("engine/sceneobject")

local SgLightsource = SceneObject._defineType("SgLightsource", "sceneobject", {
  castShadows = false, type = "Point", color = { r = 255, g = 255, b = 255 }, groundColor = { r = 64, g = 64, b = 64 },
  intensity = 1, distance = 100, decay = 2, angle = 0.5, penumbra = 0, shadowBias = 0, shadowSize = "512",
})

SgLightsource.LightType = { Point = "Point", Directional = "Directional", Ambient = "Ambient",
  Hemisphere = "Hemisphere", Spot = "Spot" }
SgLightsource.ShadowSize = { x128 = "128", x256 = "256", x512 = "512", x1024 = "1024", x2048 = "2048" }

return SgLightsource
