-- SgBillboard: the Billboard scene node.
local SceneObject = require("engine/sceneobject")

local SgBillboard = SceneObject._defineType("SgBillboard", "sceneobject", { receiveShadow = false, castShadow = false })

return SgBillboard
