-- SgRibbon: a tube shaped by formulas.
local SceneObject = require("engine/sceneobject")

local SgRibbon = SceneObject._defineType("SgRibbon", "sgribbon", { receiveShadow = false, castShadow = false })

-- Rebuilds the ribbon after its parameters changed.
function SgRibbon:updateGeometry() self:_send("updateGeometry") end

return SgRibbon
