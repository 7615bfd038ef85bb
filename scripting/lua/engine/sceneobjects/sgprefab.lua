-- SgPrefab: the Prefab scene node.
local SceneObject = require("engine/sceneobject")

local SgPrefab = SceneObject._defineType("SgPrefab", "sceneobject", { receiveShadow = false, castShadow = false })

return SgPrefab
