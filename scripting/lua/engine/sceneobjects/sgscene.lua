-- SgScene: the Scene scene node.
local SceneObject = require("engine/sceneobject")

local SgScene = SceneObject._defineType("SgScene", "sceneobject", {  })

return SgScene
