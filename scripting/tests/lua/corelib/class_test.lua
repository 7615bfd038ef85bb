-- Class lookup order, properties and the setmetatable ban.
local t = require("testlib")
local test, eq, near, raises = t.test, t.eq, t.near, t.raises
local Class = require("engine/class")
local Property = require("engine/property")

test("lookup order: property, member, __customIndex, then parent", function()
  local A = Class.new()
  function A:who() return "A.who" end
  A.shared = "A.shared"
  A.shadowed = "A member"
  local B = Class.new(A)
  B:addProperty("shadowed", Property.String, "B property")
  function B:__customIndex(key) return "custom:" .. key end
  local C = Class.new(B)
  function C:own() return "C.own" end

  local c = C.new()
  eq(c:own(), "C.own")
  -- B's property shadows A's member of the same name.
  eq(c.shadowed, "B property")
  -- B's __customIndex answers before A is asked, even for A's members.
  eq(c.who, "custom:who")
  eq(c.shared, "custom:shared")
  local b = B.new()
  eq(b.anything, "custom:anything")

  local a = A.new()
  eq(a:who(), "A.who")
  eq(a.missing, nil)
end)

test("a class derived twice sees both ancestors; getClass answers the maker", function()
  local A = Class.new(Behaviour)
  function A:fromA() return 1 end
  local B = Class.new(A)
  local b = B.new()
  eq(b:fromA(), 1)
  eq(b.getScriptName, Behaviour.getScriptName)
  eq(b:getClass(), B)
  eq(A.new():getClass(), A)
  -- statics of the parent through the derived class
  eq(B.getByNodeId, Behaviour.getByNodeId)
end)

test("assignment: own property, __customNewIndex, raw field", function()
  local seen = {}
  local A = Class.new()
  function A:__customNewIndex(key, value) seen[key] = value end
  A:addProperty("inherited", Property.Number, 1)
  local B = Class.new(A)
  B:addProperty("speed", Property.Number, 5)
  local b = B.new()
  b.speed = 7
  eq(B.properties.speed.value, 7)
  eq(b.speed, 7)
  -- A parent's property is not written through; the nearest ancestor's
  -- __customNewIndex takes the value.
  b.inherited = 9
  eq(seen.inherited, 9)
  eq(A.properties.inherited.value, 1)
  local Plain = Class.new()
  local p = Plain.new()
  p.x = 3
  eq(rawget(p, "x"), 3)
end)

test("new with dot and colon syntax passes the arguments to __new", function()
  local A = Class.new()
  function A:__new(x, y) self.x, self.y = x, y end
  local B = Class.new(A)
  local dot, colon = B.new(1, 2), B:new(3, 4)
  eq(dot.x, 1) eq(dot.y, 2)
  eq(colon.x, 3) eq(colon.y, 4)
  local viaClass = Class:new(A)
  eq(viaClass.new(5).x, 5)
end)

test("addProperty: order, options and the duplicate check", function()
  local A = Class.new()
  local p1 = A:addProperty("a", Property.Number, 1, "tooltip")
  local p2 = A:addProperty("b", Property.Bool, true, { info = "i", minValue = 0, maxValue = 3, conditions = { x = 1 } })
  eq(p1.order, 0) eq(p1.info, "tooltip")
  eq(p2.order, 1) eq(p2.info, "i") eq(p2.minValue, 0) eq(p2.maxValue, 3) eq(p2.conditions.x, 1)
  raises(function() A:addProperty("a", Property.Number, 2) end, "A property with the name 'a' already exists!")
  raises(function() A:addProperty("c", "vector", 2) end, "Invalid datatype for property: vector")
end)

test("Property data types and accessors", function()
  eq(Property.Bool, "bool") eq(Property.Boolean, "bool") eq(#Property.Datatypes, 5)
  local p = Property.new(Property.Number, 3, 2)
  eq(p._isProperty, true) eq(p._type, "Property") eq(p:get(), 3)
  p:set(4)
  eq(p.value, 4)
  raises(function() Property.new("nope", 1, 0) end, "Invalid datatype for property: nope")
  eq(Property.new(Property.Node, nil, 0):behaviour("x"), nil)
  eq(Property.new(Property.String, "id", 0):behaviour("x"), nil)
end)

test("global setmetatable is banned, Class.__setmetatable works", function()
  raises(function() setmetatable({}, {}) end, "Do not use setmetatable. Use Class.new() instead!")
  local t = Class.__setmetatable({}, { __index = { k = 1 } })
  eq(t.k, 1)
end)
