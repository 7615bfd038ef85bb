-- SgText: the Text scene node.
local SceneObject = require("engine/sceneobject")

local SgText = SceneObject._defineType("SgText", "sceneobject", { receiveShadow = false, castShadow = false, text = "SgText", size = 1, height = 1, curveSegments = 12, bevelEnabled = false, bevelThickness = 0.1, bevelSize = 0.03, bevelOffset = 0, BevelSegments = 3 })

return SgText
