-- Base class of game scripts. Every script instance is a Behaviour attached
-- to one scene node; the engine drives the lifecycle and frame hooks through
-- the underscore members and statics below.

local Class = require("engine/class")
local Property = require("engine/property")

local Behaviour = Class.new()

-- Locals: the frame hooks run these for every behaviour every frame.
local pcall, type, rawget, pairs = pcall, type, rawget, pairs

-- nodeId -> scriptId -> { node, scriptName, behaviour }
local byNodeId = {}
-- scriptId -> behaviour
local byScriptId = {}
-- executionIndex -> behaviour
local byIndex = {}
-- Behaviours in ascending execution index. Replaced, never edited in place,
-- so that a frame pass can keep walking its copy while hooks attach or
-- dispose behaviours.
local ordered = {}
local nextIndex = 1
-- behaviour -> true while it is active, initialised and registered: the
-- frame passes read this one compact table instead of three fields of
-- every behaviour (a cache miss each).
local runnable = {}
-- Moves whenever some behaviour starts or stops running.
local flagsVersion = 0
-- Hook lists that a frame pass may still be walking (weak: a list goes
-- once no pass holds it).
local liveLists = Class.__setmetatable({}, { __mode = "k" })

local function skipHook() end

local function refresh(b)
  local runs = (rawget(b, "_isActive") and rawget(b, "_isInitialized") and rawget(b, "_registered")) and true or nil
  if runnable[b] ~= runs then
    runnable[b] = runs
    flagsVersion = flagsVersion + 1
    if not runs then
      -- A pass under way must not call it any more: its entry becomes a
      -- no-op (the lists are rebuilt for the next pass).
      for entry in pairs(liveLists) do
        local pos = entry.positions[b]
        if pos and entry.fns[pos] ~= skipHook then
          entry.fns[pos] = skipHook
          -- Counted as skipped only when the pass has not reached it yet.
          local pass = entry.pass
          if pass == nil or pos > pass[1] then
            entry.skipped = entry.skipped + 1
          end
        end
      end
    end
  end
end

local function assertTrace(condition, message)
  local hook = rawget(_G, "__assertTrace")
  if hook then
    return hook(condition, message)
  end
  if not condition then
    error(debug.traceback(message, 2), 2)
  end
  return condition
end

local function reportHookError(b, hook, err)
  print(tostring(rawget(b, "_scriptName") or "") .. ":" .. hook .. "() failed: " .. tostring(err))
end

-- Runs a user hook when the script defines one; a failure is printed and
-- the caller goes on.
local function callUserHook(b, hook, ...)
  local fn = b[hook]
  if type(fn) ~= "function" then
    return false
  end
  local ok, err = pcall(fn, b, ...)
  if not ok then
    reportHookError(b, hook, err)
  end
  return true
end

-- Per hook name, the registered behaviours that answer it and the function
-- found for each, valid while neither the registry nor any class changed.
-- (Every script instance has a class of its own, so the cache is per
-- behaviour.) A class with __customIndex is asked at every call.
local hookLists = {}
local registryVersion = 0

local function hasCustomIndex(cls)
  while cls do
    if rawget(cls, "__customIndex") ~= nil then
      return true
    end
    cls = rawget(cls, "__super")
  end
  return false
end

local function hookList(hook)
  local entry = hookLists[hook]
  if entry and entry.classVersion == Class._version and entry.registryVersion == registryVersion
    and entry.flagsVersion == flagsVersion then
    return entry
  end
  local behaviours, fns, positions = {}, {}, {}
  local list = ordered
  for i = 1, #list do
    local b = list[i]
    if runnable[b] then
      -- Instance fields and __customIndex classes are looked up at each call
      -- (an instance field that appears later bumps the class version).
      local fn = false
      if rawget(b, hook) == nil and not hasCustomIndex(b:getClass()) then
        fn = b[hook]
        if type(fn) ~= "function" then
          fn = nil
        end
      end
      if fn ~= nil then
        local n = #behaviours + 1
        behaviours[n] = b
        fns[n] = fn
        positions[b] = n
      end
    end
  end
  entry = {
    behaviours = behaviours,
    fns = fns,
    positions = positions,
    skipped = 0,
    classVersion = Class._version,
    registryVersion = registryVersion,
    flagsVersion = flagsVersion,
  }
  hookLists[hook] = entry
  liveLists[entry] = true
  return entry
end

local function rebuildOrder()
  local list = {}
  for _, b in pairs(byIndex) do
    list[#list + 1] = b
  end
  table.sort(list, function(a, b)
    return rawget(a, "_executionIndex") < rawget(b, "_executionIndex")
  end)
  ordered = list
  registryVersion = registryVersion + 1
end

function Behaviour:__new()
  self._isBehaviour = true
  self._type = "Behaviour"
  self._nodeId = nil
  self._scriptName = ""
  self._scriptId = nil
  self._executionIndex = nextIndex
  nextIndex = nextIndex + 1
  self._isActive = true
  self._isInitialized = false
  self._registered = false
  -- One instance per script class is the rule (the engine runs a script's
  -- code afresh per instance); a second instance of one class shares it.
  local cls = self:getClass()
  if rawget(rawget(cls, "properties"), "node") == nil then
    cls:addProperty("node", Property.Node, nil)
  end
end

function Behaviour.getByNodeId(nodeId)
  local list = {}
  local entries = byNodeId[nodeId]
  if entries then
    for _, entry in pairs(entries) do
      list[#list + 1] = entry.behaviour
    end
    table.sort(list, function(a, b)
      return rawget(a, "_executionIndex") < rawget(b, "_executionIndex")
    end)
  end
  return list
end

function Behaviour.getByNodeIdAndScriptName(nodeId, scriptName)
  local entries = byNodeId[nodeId]
  if not entries then
    return nil
  end
  local found
  for _, entry in pairs(entries) do
    if entry.scriptName == scriptName then
      if found == nil or rawget(entry.behaviour, "_executionIndex") < rawget(found, "_executionIndex") then
        found = entry.behaviour
      end
    end
  end
  return found
end

function Behaviour.getByScriptId(scriptId)
  return byScriptId[scriptId]
end

function Behaviour:getNodeId()
  return rawget(self, "_nodeId")
end

function Behaviour:getScriptName()
  return rawget(self, "_scriptName") or ""
end

function Behaviour:isActive()
  return rawget(self, "_isActive") == true
end

function Behaviour:isInitialized()
  return rawget(self, "_isInitialized") == true
end

-- Properties of the instance's class and its ancestors (the nearest
-- declaration of a name wins), as {name, defaultValue, type, order, info}.
function Behaviour:getProperties()
  local seen, list = {}, {}
  local function add(name, prop)
    if seen[name] then
      return
    end
    seen[name] = true
    list[#list + 1] = {
      name = name,
      defaultValue = prop.value,
      type = prop.datatype,
      order = prop.order,
      info = prop.info,
    }
  end
  local cls = self:getClass()
  while cls do
    local props = rawget(cls, "properties")
    if props then
      for name, prop in pairs(props) do
        add(name, prop)
      end
    end
    for name, member in pairs(cls) do
      if type(name) == "string" and type(member) == "table" and rawget(member, "_isProperty") == true then
        add(name, member)
      end
    end
    cls = rawget(cls, "__super")
  end
  table.sort(list, function(a, b)
    if a.order ~= b.order then
      return a.order < b.order
    end
    return a.name < b.name
  end)
  return list
end

-- Minimal JSON for the property scan when the json module is absent.
local function fallbackJson(v)
  local t = type(v)
  if t == "nil" then
    return "null"
  elseif t == "boolean" or t == "number" then
    if t == "number" and (v ~= v or v == math.huge or v == -math.huge) then
      return "null"
    end
    return tostring(v)
  elseif t == "string" then
    return '"' .. v:gsub('[%c"\\]', function(c)
      return string.format("\\u%04x", c:byte())
    end) .. '"'
  elseif t == "table" then
    local parts = {}
    if #v > 0 or next(v) == nil then
      for i = 1, #v do
        parts[i] = fallbackJson(v[i])
      end
      return "[" .. table.concat(parts, ",") .. "]"
    end
    for k, val in pairs(v) do
      parts[#parts + 1] = fallbackJson(tostring(k)) .. ":" .. fallbackJson(val)
    end
    return "{" .. table.concat(parts, ",") .. "}"
  end
  return "null"
end

function Behaviour:_getPropsJson()
  local props = self:getProperties()
  -- Scene objects are not data: a node property's default is its node id.
  for _, p in ipairs(props) do
    if type(p.defaultValue) == "table" and p.type == "node" then
      local v = p.defaultValue
      p.defaultValue = rawget(v, "_nodeId") or rawget(v, "nodeId")
    end
  end
  local json = package.loaded["engine/json"]
  if type(json) ~= "table" then
    local ok, mod = pcall(require, "engine/json")
    json = ok and mod or nil
  end
  if type(json) == "table" and type(json.encode) == "function" then
    return json.encode({ props = props })
  end
  return fallbackJson({ props = props })
end

-- Enters an attached behaviour into the registries.
function Behaviour:_attach(nodeId, node, scriptName, scriptId)
  self.node = node
  self._nodeId = nodeId
  self._scriptName = scriptName
  self._scriptId = scriptId
  local entries = byNodeId[nodeId]
  if not entries then
    entries = {}
    byNodeId[nodeId] = entries
  end
  entries[scriptId] = { node = node, scriptName = scriptName, behaviour = self }
  byScriptId[scriptId] = self
  byIndex[rawget(self, "_executionIndex")] = self
  rawset(self, "_registered", true)
  refresh(self)
  rebuildOrder()
end

function Behaviour:_setNode(msg)
  assertTrace(type(msg) == "table", "_setNode() called with nil or a non-table.")
  assertTrace(rawget(self, "_nodeId") == nil, "Node is already set on behaviour!")
  local nodeId = msg.value
  assertTrace(type(nodeId) == "string", "_setNode() needs a nodeId of type string.")
  local found, SceneObject = pcall(require, "engine/sceneobject")
  local node = nil
  if found and type(SceneObject) == "table" and type(SceneObject.findById) == "function" then
    node = SceneObject.findById(nodeId)
  end
  assertTrace(node ~= nil, "_setNode() node not found")
  assertTrace(type(msg.scriptName) == "string" and msg.scriptName ~= "", "_setNode() needs a scriptName")
  assertTrace(msg.scriptId ~= nil and msg.scriptId ~= "", "_setNode() needs a scriptId")
  self:_attach(nodeId, node, msg.scriptName, msg.scriptId)
end

function Behaviour:_init()
  callUserHook(self, "init")
  -- Initialised even when init failed, so that update still runs.
  self._isInitialized = true
  self._isActive = true
  refresh(self)
end

function Behaviour:_ondisable()
  self._isActive = false
  refresh(self)
  callUserHook(self, "ondisable")
end

function Behaviour:_onenable()
  self._isActive = true
  refresh(self)
  callUserHook(self, "onenable")
end

function Behaviour:_ondestroy()
  callUserHook(self, "ondestroy")
  self._isActive = false
  self._isInitialized = false
  refresh(self)
end

function Behaviour:_disposeBehaviour()
  local nodeId = rawget(self, "_nodeId")
  local scriptId = rawget(self, "_scriptId")
  local index = rawget(self, "_executionIndex")
  if nodeId ~= nil and scriptId ~= nil then
    local entries = byNodeId[nodeId]
    if entries and entries[scriptId] and entries[scriptId].behaviour == self then
      entries[scriptId] = nil
      if next(entries) == nil then
        byNodeId[nodeId] = nil
      end
    end
  end
  if scriptId ~= nil and byScriptId[scriptId] == self then
    byScriptId[scriptId] = nil
  end
  rawset(self, "_registered", false)
  refresh(self)
  if index ~= nil and byIndex[index] == self then
    byIndex[index] = nil
    rebuildOrder()
  end
end

-- Runs the hooks of list[i..n]. state[1] is the index of the last hook
-- started, so that a failure can be reported and passed over; state[2]
-- counts dynamic look-ups that found no function. The loop is kept short:
-- the host's instruction-count hook makes every VM instruction cost.
local function runFrom(i, n, list, fns, hook, dt, dtSmooth, state)
  for j = i, n do
    state[1] = j
    local fn = fns[j]
    if fn then
      fn(list[j], dt, dtSmooth)
    else
      local b = list[j]
      fn = b[hook]
      if type(fn) == "function" then
        fn(b, dt, dtSmooth)
      else
        state[2] = state[2] + 1
      end
    end
  end
end

-- Calls hook(dt, dtSmooth) on every active, initialised behaviour in
-- ascending execution index; answers how many were called. One pcall
-- covers the hooks up to the first failure, which is reported, and the
-- pass goes on after it (a pcall per behaviour costs more than an empty
-- hook itself). A behaviour that stops running during the pass is skipped.
function Behaviour._callHookOnAll(hook, dt, dtSmooth)
  local entry = hookList(hook)
  local list, fns = entry.behaviours, entry.fns
  local n = #list
  if n == 0 then
    return 0
  end
  local skippedBefore = entry.skipped
  local state = { 0, 0 }
  entry.pass = state
  local i = 1
  while i <= n do
    local ok, err = pcall(runFrom, i, n, list, fns, hook, dt, dtSmooth, state)
    if ok then
      break
    end
    local failed = state[1]
    if failed >= i then
      reportHookError(list[failed], hook, err)
    else
      -- Stopped before its first hook (the instruction budget): skip one.
      failed = i
      state[2] = state[2] + 1
      print(hook .. "() pass stopped: " .. tostring(err))
    end
    i = failed + 1
  end
  return n - state[2] - (entry.skipped - skippedBefore)
end

function Behaviour._updateAll(dt, dtSmooth)
  local n = Behaviour._callHookOnAll("preUpdate", dt, dtSmooth)
  n = n + Behaviour._callHookOnAll("update", dt, dtSmooth)
  n = n + Behaviour._callHookOnAll("lateUpdate", dt, dtSmooth)
  return n
end

-- The 2D canvas module, looked for once per state (it may be absent).
local canvasModule
do
  local checked, canvas = false, nil
  canvasModule = function()
    if not checked then
      checked = true
      local ok, mod = pcall(require, "engine/canvas")
      canvas = (ok and type(mod) == "table") and mod or nil
    end
    return canvas
  end
end

function Behaviour._renderAll()
  local canvas = canvasModule()
  if canvas and type(canvas.getAutoClear) == "function" and canvas.getAutoClear() and type(canvas.clear) == "function" then
    canvas.clear()
  end
  local n = Behaviour._callHookOnAll("prerender")
  n = n + Behaviour._callHookOnAll("render")
  if canvas and type(canvas.commit) == "function" then
    canvas.commit()
  end
  return n
end

function Behaviour._renderguiAll()
  return Behaviour._callHookOnAll("rendergui")
end

function Behaviour._setActive(map)
  if type(map) ~= "table" then
    return
  end
  -- Sent every frame for every script: touch only what changed.
  for scriptId, active in pairs(map) do
    local b = byScriptId[scriptId]
    if b then
      active = active and true or false
      if rawget(b, "_isActive") ~= active then
        b._isActive = active
        refresh(b)
      end
    else
      print("ERROR: Behaviour._setActive() cannot find script: " .. tostring(scriptId))
    end
  end
end

local function clearInPlace(t)
  for k in pairs(t) do
    t[k] = nil
  end
end

function Behaviour._clearBehaviours()
  if next(byNodeId) ~= nil then
    print("WARNING: Some behaviours did not get cleaned properly. This is an engine bug!")
  end
  clearInPlace(byNodeId)
  clearInPlace(byScriptId)
  for _, b in pairs(byIndex) do
    rawset(b, "_registered", false)
    refresh(b)
  end
  clearInPlace(runnable)
  flagsVersion = flagsVersion + 1
  clearInPlace(byIndex)
  ordered = {}
  registryVersion = registryVersion + 1
  nextIndex = 1
end

function Behaviour._debugStats()
  local nodes, behaviours = 0, 0
  for _, entries in pairs(byNodeId) do
    nodes = nodes + 1
    for _ in pairs(entries) do
      behaviours = behaviours + 1
    end
  end
  return {
    nodes = nodes,
    behaviours = behaviours,
    scripts = tableLength(byScriptId),
    executionOrder = tableLength(byIndex),
    nextExecutionIndex = nextIndex,
  }
end

_G.Behaviour = Behaviour
_G.Entity = Behaviour
return Behaviour
