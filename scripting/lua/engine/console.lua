-- Log output from scripts, through the engine's console library.
local _internal = require("engine/_internal")

local Console = {}

local function text(value)
  if type(value) == "string" then return value end
  return tostring(value)
end

function Console.log(value) _internal.sendMessage("console.log", text(value)) end
function Console.debug(value) _internal.sendMessage("console.debug", text(value)) end
function Console.warning(value) _internal.sendMessage("console.warning", text(value)) end
function Console.error(value) _internal.sendMessage("console.error", text(value)) end
-- The value itself travels, so the log can show it as a table.
function Console.inspect(value) _internal.sendMessage("console.inspect", value) end

_G.Console = Console

return Console
