-- GridMap: the item class of GridMap items.
local Item = require("engine/item")

local GridMap = Item._defineType("GridMap")

return GridMap
