-- SgGroup: the Group scene node.
local SceneObject = require("engine/sceneobject")

local SgGroup = SceneObject._defineType("SgGroup", "sceneobject", { receiveShadow = false, castShadow = false })

return SgGroup
