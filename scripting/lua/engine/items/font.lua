-- Font: the item class of Font items.
local Item = require("engine/item")

local Font = Item._defineType("Font")

return Font
