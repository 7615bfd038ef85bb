-- Video: a video item, playable from scripts.
local Item = require("engine/item")
local util = require("engine/_sceneutil")

local Video = Item._defineType("Video")

function Video:play() Item._msg(self, "video", "play") end
function Video:pause() Item._msg(self, "video", "pause") end

function Video:setTimeAbsolute(ms)
  util.check(type(ms) == "number", "ms must be a number")
  Item._msg(self, "video", "setTimeAbsolute", { value = ms })
end

-- Relative time: 0 is the start, 1 the end.
function Video:setTimeRelative(t)
  util.check(type(t) == "number", "t must be a number")
  Item._msg(self, "video", "setTimeRelative", { value = math.max(0, math.min(1, t)) })
end

return Video
