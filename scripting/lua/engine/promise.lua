-- Promises. Two kinds share one class: engine promises, made from the
-- handle an asynchronous engine call answers and settled by the engine
-- through __promise; and script promises, made from an executor and
-- settled by it. Settling a script promise and creating one are yields to
-- the engine, so that it can wake coroutines awaiting the handle.

local Class = require("engine/class")
local internal = require("engine/_internal")

local Promise = Class.new()

-- Promises whose callbacks have not run yet (promise -> creation number),
-- and those of them that settled since the queue last ran. Only settled
-- ones are visited, so promises that never settle cost nothing per tick.
local isManaged = {}
local managedCount = 0
local nextSeq = 1
local settled = {}
-- handle -> promise, until its callbacks ran
local byHandle = {}
-- Settlements the engine delivered before Lua made the promise for the
-- handle (an engine promise that settled within the call).
local early = {}
local earlyCount = 0

local function randomHandle()
  local h
  repeat
    if type(internal.randomHex8) == "function" then
      h = internal.randomHex8()
    else
      h = string.format("%08X", math.random(0, 0xFFFFFFFF))
    end
  until byHandle[h] == nil
  return h
end

local function register(p)
  isManaged[p] = nextSeq
  nextSeq = nextSeq + 1
  managedCount = managedCount + 1
  byHandle[rawget(p, "_handle")] = p
end

local function queueSettled(p)
  if isManaged[p] then
    settled[#settled + 1] = p
  end
end

local function isPromise(v)
  return type(v) == "table" and rawget(v, "_isPromise") == true
end
Promise.isPromise = isPromise

-- Tells the engine a script promise settled, when the running code can
-- yield to it (module top level and metamethods cannot).
local function engineYield(kind, ...)
  return coroutine.yield({ __engine_call = true, kind = kind }, ...)
end

local function announceDone(p)
  if coroutine.isyieldable() then
    engineYield("promiseDone", rawget(p, "_handle"))
  end
end

local function fulfil(p, value)
  if p.status ~= "pending" then
    return
  end
  p.status = "fulfilled"
  p.value = value
  queueSettled(p)
  announceDone(p)
end

local function rejectWith(p, reason)
  if p.status ~= "pending" then
    return
  end
  p.status = "rejected"
  p.reason = reason
  queueSettled(p)
  announceDone(p)
end

local function resolveWith(p, value)
  if p.status ~= "pending" or rawget(p, "_adopting") then
    return
  end
  if value == p then
    rejectWith(p, "Cannot resolve promise with itself")
    return
  end
  if isPromise(value) then
    p._adopting = true
    value:next(function(v)
      p._adopting = nil
      fulfil(p, v)
    end, function(r)
      p._adopting = nil
      rejectWith(p, r)
    end)
    return
  end
  fulfil(p, value)
end

local function settleFromEngine(p, msg)
  if p.status ~= "pending" then
    return
  end
  if msg.type == "resolved" then
    local value = msg.value
    if type(value) == "table" and value._isHandle == true then
      local ok, obj = pcall(require("engine/handle").createObject, value)
      if ok then
        value = obj
      end
    end
    p.status = "fulfilled"
    p.value = value
  else
    p.status = "rejected"
    p.reason = msg.error
  end
  queueSettled(p)
end

function Promise:__new(arg)
  self._type = "Promise"
  self._isPromise = true
  self.status = "pending"
  self.onFulfilled = {}
  self.onRejected = {}
  if type(arg) == "string" then
    self._handle = arg
    register(self)
    local pending = early[arg]
    if pending then
      early[arg] = nil
      settleFromEngine(self, pending)
    end
    return
  end
  if type(arg) ~= "function" then
    error("Promise.new() expects a function or a string handle", 3)
  end
  self._handle = randomHandle()
  register(self)
  local promise = self
  local function resolve(value)
    resolveWith(promise, value)
  end
  local function reject(reason)
    rejectWith(promise, reason)
  end
  local function run()
    local ok, err = pcall(arg, resolve, reject)
    if not ok then
      rejectWith(promise, err)
    end
  end
  if coroutine.isyieldable() then
    -- The engine registers the handle, runs the executor to its end
    -- (engine calls included) and then resumes us.
    engineYield("promise", rawget(self, "_handle"), coroutine.create(run))
  else
    run()
  end
end

function Promise:next(onFulfilled, onRejected)
  local parent = self
  return Promise.new(function(resolve, reject)
    local function fulfilled(value)
      if type(onFulfilled) ~= "function" then
        resolve(value)
        return
      end
      local ok, result = pcall(onFulfilled, value)
      if ok then
        resolve(result)
      else
        reject(result)
      end
    end
    local function rejected(reason)
      if type(onRejected) ~= "function" then
        reject(reason)
        return
      end
      local ok, result = pcall(onRejected, reason)
      if ok then
        resolve(result)
      else
        reject(result)
      end
    end
    local status = parent.status
    parent._handled = true
    if status == "pending" then
      -- Callbacks run at the next processing of the queue.
      local f, r = parent.onFulfilled, parent.onRejected
      f[#f + 1] = fulfilled
      r[#r + 1] = rejected
    elseif status == "fulfilled" then
      fulfilled(parent.value)
    else
      rejected(parent.reason)
    end
  end)
end

function Promise:catch(onRejected)
  return self:next(nil, onRejected)
end

-- Suspends the running coroutine until p settles; its value, or its
-- reason raised as an error.
function Promise._await(p)
  if not isPromise(p) or rawget(p, "_handle") == nil then
    error("A valid promise needs to be passed to await.", 2)
  end
  if p.status == "pending" then
    engineYield("await", rawget(p, "_handle"))
  end
  if p.status == "rejected" then
    error(p.reason, 0)
  end
  return p.value
end

function Promise:await()
  return Promise._await(self)
end

function Promise.all(list)
  if type(list) ~= "table" then
    error("Promise.all() expects a list of promises", 2)
  end
  return Promise.new(function(resolve, reject)
    local n = #list
    local values = {}
    if n == 0 then
      resolve(values)
      return
    end
    local remaining = n
    for i = 1, n do
      local item = list[i]
      if isPromise(item) then
        item:next(function(v)
          values[i] = v
          remaining = remaining - 1
          if remaining == 0 then
            resolve(values)
          end
        end, function(reason)
          reject(reason)
        end)
      else
        values[i] = item
        remaining = remaining - 1
      end
    end
    if remaining == 0 then
      resolve(values)
    end
  end)
end

function Promise.awaitAll(list)
  return Promise._await(Promise.all(list))
end

local function reportUncaught(reason)
  local text = "Uncaught rejection! -> " .. tostring(reason)
  local console = package.loaded["engine/console"]
  if type(console) ~= "table" then
    local ok, mod = pcall(require, "engine/console")
    console = ok and mod or nil
  end
  if type(console) == "table" and type(console.error) == "function" and coroutine.isyieldable() then
    local ok = pcall(console.error, text)
    if ok then
      return
    end
  end
  print(text)
end

local function bySeq(a, b)
  return (isManaged[a] or 0) < (isManaged[b] or 0)
end

-- Runs the callbacks of settled promises, oldest promise first, until a
-- pass settles nothing more.
function Promise._processQueue()
  while #settled > 0 do
    -- Taken whole: callbacks settle more promises (the next pass), and a
    -- callback may suspend this pass while another one runs.
    local batch = settled
    settled = {}
    table.sort(batch, bySeq)
    for i = 1, #batch do
      local p = batch[i]
      if isManaged[p] then
        isManaged[p] = nil
        managedCount = managedCount - 1
        byHandle[rawget(p, "_handle")] = nil
        local fulfilled = p.status == "fulfilled"
        local callbacks = fulfilled and p.onFulfilled or p.onRejected
        p.onFulfilled = {}
        p.onRejected = {}
        if not fulfilled and #callbacks == 0 and not rawget(p, "_handled") then
          reportUncaught(p.reason)
        else
          local arg
          if fulfilled then
            arg = p.value
          else
            arg = p.reason
          end
          for j = 1, #callbacks do
            callbacks[j](arg)
          end
        end
      end
    end
  end
end

-- __promise: the engine settled the promise of msg._handle.
function Promise._settle(msg)
  if type(msg) ~= "table" or msg._handle == nil then
    return
  end
  local p = byHandle[msg._handle]
  if p == nil then
    -- Bounded: a script may drop handles it never wraps in a promise.
    earlyCount = earlyCount + 1
    if earlyCount > 1000 then
      early, earlyCount = {}, 1
    end
    early[msg._handle] = msg
    return
  end
  settleFromEngine(p, msg)
  Promise._processQueue()
end

function Promise._getByHandle(handle)
  return byHandle[handle]
end

function Promise._init()
  isManaged = {}
  managedCount = 0
  nextSeq = 1
  settled = {}
  byHandle = {}
  early = {}
  earlyCount = 0
end

function Promise._count()
  return managedCount
end

function Promise._debugStats()
  return { managed = managedCount, handles = tableLength(byHandle), early = tableLength(early) }
end

_G.Promise = Promise
return Promise
