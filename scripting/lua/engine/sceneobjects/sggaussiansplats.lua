-- SgGaussianSplats: the GaussianSplats scene node.
local SceneObject = require("engine/sceneobject")

local SgGaussianSplats = SceneObject._defineType("SgGaussianSplats", "sceneobject", { receiveShadow = false, castShadow = false })

return SgGaussianSplats
