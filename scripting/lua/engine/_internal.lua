-- The Lua side of the bridge to the engine. An engine call is a yield of
-- the running coroutine: a marker table {__engine_call = true, kind = ...}
-- and the values of that kind; the engine answers by resuming it. The
-- coroutine relay (engine/_coroutine) passes every yield that carries the
-- marker up to the engine, from however deep.
--
--   call          marker, target, payload, then per buffer: ptr, length, type
--   promise       marker, handle, executor coroutine
--   promiseDone   marker, handle
--   await         marker, handle
local codec = require("engine/_hostcodec")

local pack, unpack = codec.pack, codec.unpack
local yield = coroutine.yield
local CALL = { __engine_call = true }
local PROMISE = { __engine_call = true, kind = "promise" }
local PROMISE_DONE = { __engine_call = true, kind = "promiseDone" }
local AWAIT = { __engine_call = true, kind = "await" }

local _internal = {}

_internal.BUFFER_BYTES = 0
_internal.BUFFER_FLOATS = 1

local function decode(data, len)
  if data == nil then return nil end
  return unpack(peekString(data, 0, len))
end

-- Sends "lib.func" with the payload (any value MessagePack can carry) and
-- optional buffers; returns the engine's answer or nil.
function _internal.sendMessage(target, payload, buffers)
  local encoded = pack(payload)
  local data, len
  if buffers == nil or #buffers == 0 then
    data, len = yield(CALL, target, encoded)
  else
    local values = { CALL, target, encoded }
    local n = 3
    for i = 1, #buffers do
      local b = buffers[i]
      if type(b) ~= "table" or not b._isBuffer then
        error("sendMessage(): buffer " .. i .. " is not a buffer", 2)
      end
      values[n + 1], values[n + 2], values[n + 3] = b.ptr, b.len, b.type
      n = n + 3
    end
    data, len = yield(table.unpack(values, 1, n))
  end
  return decode(data, len)
end

-- Decodes a payload that the engine passed into a hook or function.
function _internal.fetchAndUnpack(data, len)
  return decode(data, len)
end

_internal.pack = pack
_internal.unpack = unpack

-- Yields of the promise protocol (used by engine/promise).
function _internal.yieldPromise(handle, executorCoroutine)
  return yield(PROMISE, handle, executorCoroutine)
end

function _internal.yieldPromiseDone(handle)
  return yield(PROMISE_DONE, handle)
end

function _internal.yieldAwait(handle)
  return yield(AWAIT, handle)
end

-- ---- buffers

local function checkBuffer(buffer)
  if type(buffer) ~= "table" or not buffer._isBuffer then
    error("passed argument is not an object of type buffer", 3)
  end
end

function _internal.createBuffer(size, bufferType)
  bufferType = bufferType or _internal.BUFFER_BYTES
  return { _isBuffer = true, type = bufferType, ptr = createBuffer(size), len = 0, size = size }
end

function _internal.freeBuffer(buffer)
  checkBuffer(buffer)
  freeBuffer(buffer.ptr)
  buffer.ptr = 0
end

-- Appends one element; len counts elements of the buffer's type.
function _internal.writeByte(buffer, value)
  checkBuffer(buffer)
  pokeByte(buffer.ptr, buffer.len, value)
  buffer.len = buffer.len + 1
end

function _internal.writeFloat(buffer, value)
  checkBuffer(buffer)
  pokeFloat(buffer.ptr, buffer.len, value)
  buffer.len = buffer.len + 1
end

function _internal.writeVec3(buffer, x, y, z)
  checkBuffer(buffer)
  local ptr, len = buffer.ptr, buffer.len
  pokeFloat(ptr, len, x)
  pokeFloat(ptr, len + 1, y)
  pokeFloat(ptr, len + 2, z)
  buffer.len = len + 3
end

-- A float buffer from a list of vectors (x, y, z each), 12 bytes a vector.
function _internal.createVec3ArrayBuffer(list)
  local buffer = _internal.createBuffer(#list * 12, _internal.BUFFER_FLOATS)
  for i = 1, #list do
    local v = list[i]
    _internal.writeVec3(buffer, v.x or 0, v.y or 0, v.z or 0)
  end
  return buffer
end

-- A float buffer from a list of numbers, 4 bytes each; holes are 0.
function _internal.createFloatArrayBuffer(list)
  local n = 0
  for k in pairs(list) do
    if type(k) == "number" and k > n then n = math.floor(k) end
  end
  local buffer = _internal.createBuffer(n * 4, _internal.BUFFER_FLOATS)
  for i = 1, n do
    local v = list[i]
    _internal.writeFloat(buffer, type(v) == "number" and v or 0)
  end
  return buffer
end

-- Eight upper-case hexadecimal digits from a random 32-bit number.
function _internal.randomHex8()
  return string.format("%08X", math.random(0, 0xFFFFFFFF))
end

-- await(promise): suspends the calling coroutine until the promise
-- settles; the value, or the rejection reason raised as the error.
function await(promise)
  if type(promise) ~= "table" or promise._handle == nil then
    error("A valid promise needs to be passed to await.", 2)
  end
  if promise.status == nil or promise.status == "pending" then
    _internal.yieldAwait(promise._handle)
  end
  if promise.status == "rejected" then
    error(promise.reason, 0)
  end
  return promise.value
end

return _internal
