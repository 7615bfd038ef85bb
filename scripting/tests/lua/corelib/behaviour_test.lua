-- Behaviour registries, lifecycle and frame hook order. Behaviours are
-- attached with _attach (what _setNode does after finding the node), so
-- no scene is needed.
local t = require("testlib")
local test, eq, near, raises = t.test, t.eq, t.near, t.raises
local Class = require("engine/class")
local Property = require("engine/property")
local Behaviour = require("engine/behaviour")

local function fakeNode(id)
  return { _nodeId = id }
end

-- A script class as the engine makes one per instance.
local function script(name, log, hooks)
  local S = Class.new(Behaviour)
  for _, hook in ipairs(hooks) do
    S[hook] = function(self, dt, dts)
      log[#log + 1] = name .. "." .. hook .. (dt and ("(" .. dt .. "," .. dts .. ")") or "")
    end
  end
  return S
end

local function attached(S, nodeId, scriptName, scriptId)
  local b = S.new()
  b:_attach(nodeId, fakeNode(nodeId), scriptName, scriptId)
  return b
end

local function cleanup(...)
  for _, b in ipairs({ ... }) do
    b:_ondestroy()
    b:_disposeBehaviour()
  end
  Behaviour._clearBehaviours()
end

test("fields after construction", function()
  Behaviour._clearBehaviours()
  local S = Class.new(Behaviour)
  local b1, b2 = S.new(), Class.new(Behaviour).new()
  eq(b1._isBehaviour, true) eq(b1._type, "Behaviour")
  eq(b1._executionIndex, 1) eq(b2._executionIndex, 2)
  eq(b1:isActive(), true) eq(b1:isInitialized(), false)
  eq(b1:getScriptName(), "") eq(b1:getNodeId(), nil)
  eq(S.properties.node.datatype, "node")
  eq(Entity, Behaviour)
  Behaviour._clearBehaviours()
end)

test("frame hooks run pass by pass in execution order, only when active and initialised", function()
  local log = {}
  local all = { "preUpdate", "update", "lateUpdate" }
  local x = attached(script("X", log, all), "n1", "X", "sx")
  local y = attached(script("Y", log, all), "n2", "Y", "sy")
  local z = attached(script("Z", log, all), "n3", "Z", "sz")
  x:_init() y:_init()
  -- z is not initialised: no frame hooks yet
  eq(Behaviour._updateAll(16, 15), 6)
  eq(table.concat(log, " "), "X.preUpdate(16,15) Y.preUpdate(16,15) X.update(16,15) Y.update(16,15) X.lateUpdate(16,15) Y.lateUpdate(16,15)")
  log = {}
  Behaviour._setActive({ sx = false })
  z:_init()
  eq(Behaviour._callHookOnAll("update", 1, 1), 2)
  cleanup(x, y, z)
end)

test("a failing init still initialises; failing hooks do not stop the others", function()
  local log = {}
  local S = script("F", log, { "lateUpdate" })
  function S:init() error("init broke") end
  function S:update() error("update broke") end
  local f = attached(S, "n1", "F", "sf")
  local g = attached(script("G", log, { "update" }), "n2", "G", "sg")
  f:_init() g:_init()
  eq(f:isInitialized(), true) eq(f:isActive(), true)
  Behaviour._updateAll(1, 1)
  eq(table.concat(log, " "), "G.update(1,1) F.lateUpdate(1,1)")
  cleanup(f, g)
end)

test("lifecycle hooks set the flags around the user hooks", function()
  local seen = {}
  local S = Class.new(Behaviour)
  function S:ondisable() seen[#seen + 1] = "disable:" .. tostring(self:isActive()) end
  function S:onenable() seen[#seen + 1] = "enable:" .. tostring(self:isActive()) end
  function S:ondestroy() seen[#seen + 1] = "destroy:" .. tostring(self:isInitialized()) end
  local b = attached(S, "n1", "S", "s1")
  b:_init()
  b:_ondisable() b:_onenable() b:_ondestroy()
  eq(table.concat(seen, " "), "disable:false enable:true destroy:true")
  eq(b:isActive(), false) eq(b:isInitialized(), false)
  b:_disposeBehaviour()
end)

test("registries: by node, by node and script name, dispose and clear", function()
  Behaviour._clearBehaviours()
  eq(Behaviour.getByNodeIdAndScriptName("none", "X"), nil)
  eq(#Behaviour.getByNodeId("none"), 0)
  local a = attached(Class.new(Behaviour), "n1", "Mover", "s1")
  local b = attached(Class.new(Behaviour), "n1", "Jumper", "s2")
  eq(#Behaviour.getByNodeId("n1"), 2)
  eq(Behaviour.getByNodeIdAndScriptName("n1", "Jumper"), b)
  eq(Behaviour.getByNodeIdAndScriptName("n1", "Other"), nil)
  eq(a.node._nodeId, "n1")
  a:_disposeBehaviour()
  eq(#Behaviour.getByNodeId("n1"), 1)
  eq(Behaviour._debugStats().behaviours, 1)
  -- b was never disposed: clearing warns and empties everything
  Behaviour._clearBehaviours()
  eq(#Behaviour.getByNodeId("n1"), 0)
  eq(Behaviour._debugStats().behaviours, 0)
  eq(Class.new(Behaviour).new()._executionIndex, 1)
  Behaviour._clearBehaviours()
end)

test("a node property finds the behaviour of another node", function()
  local target = attached(Class.new(Behaviour), "n9", "Door", "s9")
  local p = Property.new(Property.Node, target.node, 0)
  eq(p:behaviour("Door"), target)
  eq(p:entity("Door"), target)
  eq(p:behaviour("Window"), nil)
  target:_disposeBehaviour()
end)

test("_setNode checks its message", function()
  local b = Class.new(Behaviour).new()
  raises(function() b:_setNode(nil) end, "_setNode() called with nil or a non-table.")
  raises(function() b:_setNode({ value = 5 }) end, "_setNode() needs a nodeId of type string.")
  raises(function() b:_setNode({ value = "no-such-node", scriptName = "S", scriptId = "x" }) end, "_setNode() node not found")
  b:_attach("n1", fakeNode("n1"), "S", "s1")
  raises(function() b:_setNode({ value = "n1", scriptName = "S", scriptId = "s1" }) end, "Node is already set on behaviour!")
  b:_disposeBehaviour()
  Behaviour._clearBehaviours()
end)

test("getProperties lists the chain's properties; _getPropsJson encodes them", function()
  local A = Class.new(Behaviour)
  A:addProperty("speed", Property.Number, 2.5, "units per second")
  local B = Class.new(A)
  B:addProperty("label", Property.String, "hi")
  B.legacy = Property.new(Property.Bool, true, 7)
  local props = B.new():getProperties()
  local byName = {}
  for _, p in ipairs(props) do byName[p.name] = p end
  eq(byName.speed.defaultValue, 2.5) eq(byName.speed.info, "units per second") eq(byName.speed.type, "number")
  eq(byName.label.type, "string") eq(byName.legacy.order, 7) eq(byName.node.type, "node")
  local json = B.new():_getPropsJson()
  eq(type(json), "string")
  eq(json:find('"props"', 1, true) ~= nil, true)
  eq(json:find('"label"', 1, true) ~= nil, true)
  Behaviour._clearBehaviours()
end)

test("hooks defined after the first frame are found", function()
  local log = {}
  local S = Class.new(Behaviour)
  local b = attached(S, "n1", "S", "s1")
  b:_init()
  eq(Behaviour._callHookOnAll("update", 1, 1), 0)
  function S:update() log[#log + 1] = "class" end
  eq(Behaviour._callHookOnAll("update", 1, 1), 1)
  b.update = function() log[#log + 1] = "instance" end
  Behaviour._callHookOnAll("update", 1, 1)
  eq(table.concat(log, " "), "class instance")
  cleanup(b)
end)

test("a behaviour disabled by an earlier hook of the same pass is skipped", function()
  local log = {}
  local X = script("X", log, {})
  local Y = script("Y", log, { "update" })
  local y
  function X:update() log[#log + 1] = "X.update" y:_ondisable() end
  local x = attached(X, "n1", "X", "sx")
  y = attached(Y, "n2", "Y", "sy")
  x:_init() y:_init()
  eq(Behaviour._callHookOnAll("update", 1, 1), 1)
  eq(table.concat(log, " "), "X.update")
  cleanup(x, y)
end)

test("a behaviour disposed by an earlier hook of the same pass is skipped", function()
  local log = {}
  local y
  local X = script("X", log, {})
  function X:update() log[#log + 1] = "X.update" y:_disposeBehaviour() end
  local x = attached(X, "n1", "X", "sx")
  y = attached(script("Y", log, { "update" }), "n2", "Y", "sy")
  x:_init() y:_init()
  Behaviour._callHookOnAll("update", 1, 1)
  eq(table.concat(log, " "), "X.update")
  cleanup(x)
end)

test("a failing __customIndex lookup is reported like a failing hook", function()
  local log = {}
  local Odd = Class.new(Behaviour)
  function Odd:__customIndex(key)
    if key == "update" then error("no update here") end
    return Behaviour[key]
  end
  local odd = attached(Odd, "n1", "Odd", "so")
  local fine = attached(script("Fine", log, { "update" }), "n2", "Fine", "sf")
  odd:_init() fine:_init()
  Behaviour._callHookOnAll("update", 1, 1)
  eq(table.concat(log, " "), "Fine.update(1,1)")
  cleanup(odd, fine)
end)

test("clearing during a pass stops it; the count leaves out skipped behaviours", function()
  local log = {}
  local X = script("X", log, {})
  function X:update() log[#log + 1] = "X.update" Behaviour._clearBehaviours() end
  local x = attached(X, "n1", "X", "sx")
  local y = attached(script("Y", log, { "update" }), "n2", "Y", "sy")
  x:_init() y:_init()
  eq(Behaviour._callHookOnAll("update", 1, 1), 1)
  eq(table.concat(log, " "), "X.update")
  x:_disposeBehaviour() y:_disposeBehaviour()
end)
