-- Texture: the item class of Texture items.
local Item = require("engine/item")

local Texture = Item._defineType("Texture")

return Texture
