-- SgAudioListener: the AudioListener scene node.
local SceneObject = require("engine/sceneobject")

local SgAudioListener = SceneObject._defineType("SgAudioListener", "sceneobject", {  })

return SgAudioListener
