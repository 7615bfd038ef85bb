-- Prefab: the item class of Prefab items.
local Item = require("engine/item")

local Prefab = Item._defineType("Prefab")

return Prefab
