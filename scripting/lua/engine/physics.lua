-- physics: ray and sphere-sweep queries against the physics world, answered
-- as promises, and pausing the simulation on the user's behalf.
local util = require("engine/_sceneutil")

local physics = {}

physics.RaycastType = { Closest = "Closest", AllHits = "AllHits" }

local function vec(v, what)
  util.check(util.isVector3(v), what .. " must be an object of type Vector3")
  return { x = v.x, y = v.y, z = v.z }
end

local function vecs(list, what)
  util.check(type(list) == "table", what .. " must be a list of Vector3")
  local out = {}
  for i, v in ipairs(list) do out[i] = vec(v, what .. "[" .. i .. "]") end
  return out
end

local function layers(names)
  util.check(names == nil or type(names) == "table", "filterLayers must be a list of layer names")
  return names or {}
end

-- Hit records with their points and normals as Vector3.
local function convert(result)
  if type(result) ~= "table" then return result end
  if result.hit ~= nil then
    if result.point then result.point = util.toVector3(result.point) end
    if result.normal then result.normal = util.toVector3(result.normal) end
    return result
  end
  for i, r in ipairs(result) do result[i] = convert(r) end
  return result
end

local function ask(method, payload, wrap)
  local Promise = util.Promise()
  local answer = util.send("physics." .. method, payload)
  if type(answer) ~= "string" then return Promise.new(function(resolve) resolve(nil) end) end
  return Promise.new(answer):next(function(v)
    v = convert(v)
    -- The engine answers one ray with that ray's result; a list call gets a list.
    if wrap then return { v } end
    return v
  end)
end

function physics.sphereShape(radius)
  util.check(radius == nil or type(radius) == "number", "radius must be a number")
  return { _isPhysicsShape = true, type = "Sphere", radius = radius or 1 }
end

function physics.raycast(start, finish, kind, filterLayers)
  return ask("raycast", { starts = { vec(start, "start") }, ends = { vec(finish, "end") },
    type = kind or physics.RaycastType.Closest, layers = layers(filterLayers) })
end

function physics.raycastMany(starts, ends, kind, filterLayers)
  local s, e = vecs(starts, "starts"), vecs(ends, "ends")
  util.check(#s == #e and #s > 0, "starts and ends must be lists of the same, non-zero length")
  return ask("raycast", { starts = s, ends = e, type = kind or physics.RaycastType.Closest,
    layers = layers(filterLayers) }, #s == 1)
end

local function shapeOf(shape)
  util.check(type(shape) == "table" and shape._isPhysicsShape == true, "shape must be made by physics.sphereShape")
  return { type = shape.type, radius = shape.radius }
end

function physics.convexSweepTest(start, finish, shape, filterLayers)
  return ask("convexSweepTest", { starts = { vec(start, "start") }, ends = { vec(finish, "end") },
    shape = shapeOf(shape), layers = layers(filterLayers) })
end

function physics.convexSweepTestMany(starts, ends, shape, filterLayers)
  local s, e = vecs(starts, "starts"), vecs(ends, "ends")
  util.check(#s == #e and #s > 0, "starts and ends must be lists of the same, non-zero length")
  return ask("convexSweepTest", { starts = s, ends = e, shape = shapeOf(shape), layers = layers(filterLayers) },
    #s == 1)
end

function physics.pause() util.send("physics.pause", {}) end
function physics.resume() util.send("physics.resume", {}) end

return physics
