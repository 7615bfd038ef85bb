-- SgAudio: a sound that plays without position.
local SceneObject = require("engine/sceneobject")

local SgAudio = SceneObject._defineType("SgAudio", "sgaudio",
  { autoplay = false, loop = false, volume = 1, panning = 0, playbackRate = 1, offset = 0 })

-- The playback methods both audio classes share.
function SgAudio._addPlayback(cls)
  function cls:play(force) self:_send("play", { force = force and true or false }) end
  function cls:stop() self:_send("stop") end
  function cls:isPlaying() return self:_send("isPlaying") == true end
  function cls:getAudioCollectionEntry() return self:get("AudioCollectionEntry") end
  function cls:setAudioCollectionEntry(name) self:set("AudioCollectionEntry", name) end
end
SgAudio._addPlayback(SgAudio)

function SgAudio:getPlaybackRate() return self:get("PlaybackRate") end
function SgAudio:setPlaybackRate(v) self:set("PlaybackRate", v) end

return SgAudio
