-- loader: items loaded by their path in the project; each load is a
-- promise of the item object (nil when the path names nothing fitting).
local util = require("engine/_sceneutil")

local loader = {}

local function load(func, path, options)
  util.check(type(path) == "string", "path must be a string")
  util.check(options == nil or type(options) == "table", "options must be a table")
  return util.promiseOf(util.send("loader." .. func, { path = path, options = util.toWire(options or {}) }),
    function() return require("engine/item") end)
end

function loader.getItemCountToLoad()
  local n = util.send("loader.getItemCountToLoad", {})
  if type(n) ~= "number" then return 0 end
  return n
end

function loader.loadImage(path, options) return load("loadImage", path, options) end
function loader.loadMaterial(path, options) return load("loadMaterial", path, options) end
function loader.loadMesh(path, options) return load("loadMesh", path, options) end
function loader.loadPrefab(path, options) return load("loadPrefab", path, options) end
function loader.loadFont(path, options) return load("loadFont", path, options) end
function loader.loadGridMap(path, options) return load("loadGridMap", path, options) end
-- The engine has no handler for structured data: this always ends in nil.
function loader.loadStructuredData(path, options) return load("loadStructuredData", path, options) end

return loader
