-- Mesh: the item class of Mesh items.
local Item = require("engine/item")

local Mesh = Item._defineType("Mesh")

return Mesh
