-- audio: the mixer's current frequency analysis.
local util = require("engine/_sceneutil")

local audio = {}

-- 256 values, 0 (silence) to 255.
function audio.getAnalysis()
  local bins = util.send("audio.getAnalysis", {})
  if type(bins) ~= "table" then return {} end
  return bins
end

return audio
