-- SgPositionalAudio: a sound placed in the scene.
local SceneObject = require("engine/sceneobject")
local SgAudio = require("engine/sceneobjects/sgaudio")

local SgPositionalAudio = SceneObject._defineType("SgPositionalAudio", "sgpositionalaudio", {
  autoplay = false, loop = false, volume = 1, panning = 0, playbackRate = 1, offset = 0,
  refDistance = 1, maxDistance = 10000, rolloffFactor = 1, direction = "Omnidirectional",
  coneInnerAngle = 90, coneOuterAngle = 180, coneOuterGain = 0.2,
})
SgAudio._addPlayback(SgPositionalAudio)

return SgPositionalAudio
