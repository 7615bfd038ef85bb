-- MessagePack in Lua. Defaults: strings as str (without str8, for old
-- readers), non-negative integers in the shortest unsigned form, negative
-- ones in the shortest signed form, other numbers as 64-bit floats, a table
-- with keys exactly 1..n (or empty) as an array, anything else as a map.
local spack, sunpack, char, byte, sub, concat = string.pack, string.unpack, string.char, string.byte, string.sub, table.concat
local type, mtype, pairs, next, tostring, error, pcall = type, math.type, pairs, next, tostring, error, pcall
local setmetatable = rawget(_G, 'Class') and Class.__setmetatable or setmetatable

local m = {}

local packers = setmetatable({}, {
  __index = function(_, k) error("pack '" .. tostring(k) .. "' is unimplemented", 0) end,
})
m.packers = packers

local function put(buffer, s) buffer[#buffer + 1] = s end

packers['nil'] = function(buffer) put(buffer, '\xC0') end
packers['boolean'] = function(buffer, b) put(buffer, b and '\xC3' or '\xC2') end

packers['string_compat'] = function(buffer, s)
  local n = #s
  if n < 32 then put(buffer, char(0xA0 + n))
  elseif n < 0x10000 then put(buffer, spack('>BI2', 0xDA, n))
  elseif n < 0x100000000 then put(buffer, spack('>BI4', 0xDB, n))
  else error('overflow in pack string_compat', 0) end
  put(buffer, s)
end
packers['_string'] = function(buffer, s)
  local n = #s
  if n < 32 then put(buffer, char(0xA0 + n))
  elseif n < 0x100 then put(buffer, spack('>BB', 0xD9, n))
  elseif n < 0x10000 then put(buffer, spack('>BI2', 0xDA, n))
  elseif n < 0x100000000 then put(buffer, spack('>BI4', 0xDB, n))
  else error('overflow in pack string', 0) end
  put(buffer, s)
end
packers['binary'] = function(buffer, s)
  local n = #s
  if n < 0x100 then put(buffer, spack('>BB', 0xC4, n))
  elseif n < 0x10000 then put(buffer, spack('>BI2', 0xC5, n))
  elseif n < 0x100000000 then put(buffer, spack('>BI4', 0xC6, n))
  else error('overflow in pack binary', 0) end
  put(buffer, s)
end

local function packSigned(buffer, n)
  if n >= 0 and n < 128 then put(buffer, char(n))
  elseif n < 0 and n >= -32 then put(buffer, char(0x100 + n))
  elseif n >= -0x80 and n < 0x80 then put(buffer, spack('>Bi1', 0xD0, n))
  elseif n >= -0x8000 and n < 0x8000 then put(buffer, spack('>Bi2', 0xD1, n))
  elseif n >= -0x80000000 and n < 0x80000000 then put(buffer, spack('>Bi4', 0xD2, n))
  else put(buffer, spack('>Bi8', 0xD3, n)) end
end
packers['signed'] = packSigned
packers['unsigned'] = function(buffer, n)
  if n < 0 then return packSigned(buffer, n) end
  if n < 128 then put(buffer, char(n))
  elseif n < 0x100 then put(buffer, spack('>BB', 0xCC, n))
  elseif n < 0x10000 then put(buffer, spack('>BI2', 0xCD, n))
  elseif n < 0x100000000 then put(buffer, spack('>BI4', 0xCE, n))
  else put(buffer, spack('>BI8', 0xCF, n)) end
end
packers['float'] = function(buffer, n) put(buffer, spack('>Bf', 0xCA, n)) end
packers['double'] = function(buffer, n) put(buffer, spack('>Bd', 0xCB, n)) end
packers['number'] = function(buffer, n)
  if mtype(n) == 'integer' then packers['integer'](buffer, n) else packers['float_or_double'](buffer, n) end
end

-- tables being packed, to stop on cycles instead of overflowing the stack
local packing = {}

packers['array'] = function(buffer, t, n)
  if n < 16 then put(buffer, char(0x90 + n))
  elseif n < 0x10000 then put(buffer, spack('>BI2', 0xDC, n))
  else put(buffer, spack('>BI4', 0xDD, n)) end
  for i = 1, n do packers[type(t[i])](buffer, t[i]) end
end
packers['map'] = function(buffer, t, n)
  if n < 16 then put(buffer, char(0x80 + n))
  elseif n < 0x10000 then put(buffer, spack('>BI2', 0xDE, n))
  else put(buffer, spack('>BI4', 0xDF, n)) end
  for k, v in pairs(t) do
    packers[type(k)](buffer, k)
    packers[type(v)](buffer, v)
  end
end

local function countKeys(t)
  local count, maxInt = 0, 0
  for k in pairs(t) do
    count = count + 1
    if mtype(k) == 'integer' and k > 0 then
      if k > maxInt then maxInt = k end
    else
      maxInt = nil
      for _ in next, t, k do count = count + 1 end
      break
    end
  end
  return count, maxInt
end

local tableModes = {
  without_hole = function(buffer, t)
    local count, maxInt = countKeys(t)
    if maxInt and maxInt == count then packers['array'](buffer, t, count)
    else packers['map'](buffer, t, count) end
  end,
  with_hole = function(buffer, t)
    local count, maxInt = countKeys(t)
    if maxInt then packers['array'](buffer, t, maxInt)
    else packers['map'](buffer, t, count) end
  end,
  always_as_map = function(buffer, t)
    packers['map'](buffer, t, (countKeys(t)))
  end,
}

packers['table'] = function(buffer, t)
  if packing[t] then error('loop detected', 0) end
  packing[t] = true
  packers['_table'](buffer, t)
  packing[t] = nil
end

function m.set_string(mode)
  if mode == 'string' then packers['string'] = packers['_string']
  elseif mode == 'string_compat' then packers['string'] = packers['string_compat']
  elseif mode == 'binary' then packers['string'] = packers['binary']
  else error("invalid option '" .. tostring(mode) .. "'", 2) end
end

function m.set_integer(mode)
  if mode == 'unsigned' or mode == 'signed' then packers['integer'] = packers[mode]
  else error("invalid option '" .. tostring(mode) .. "'", 2) end
end

function m.set_number(mode)
  if mode == 'float' or mode == 'double' then packers['float_or_double'] = packers[mode]
  else error("invalid option '" .. tostring(mode) .. "'", 2) end
end

function m.set_array(mode)
  local f = tableModes[mode]
  if not f then error("invalid option '" .. tostring(mode) .. "'", 2) end
  packers['_table'] = f
end

local function packValue(buffer, v) packers[type(v)](buffer, v) end

function m.pack(value)
  local buffer = {}
  local ok, err = pcall(packValue, buffer, value)
  if not ok then
    packing = {}
    error(err, 2)
  end
  return concat(buffer)
end

-- Decoding ------------------------------------------------------------------

-- Extension values: the timestamp type (-1) becomes seconds; others are
-- given to build_ext, which scripts may replace (nil by default).
function m.build_ext(tag, data)
  if tag == -1 then
    if #data == 4 then return (sunpack('>I4', data)) end
    if #data == 8 then
      local v = sunpack('>I8', data)
      return (v & 0x3FFFFFFFF) + (v >> 34) / 1e9
    end
    if #data == 12 then
      local ns, s = sunpack('>I4i8', data)
      return s + ns / 1e9
    end
  end
  return nil
end

local function decoder(s, pos)
  local len = #s
  local i = pos

  local function need(n)
    if i + n - 1 > len then error('missing bytes', 0) end
  end
  local function rd(fmt, n)
    need(n)
    local v = sunpack(fmt, s, i)
    i = i + n
    return v
  end
  local function bytes(n)
    need(n)
    local v = sub(s, i, i + n - 1)
    i = i + n
    return v
  end

  local value
  local function array(n)
    local t = {}
    for k = 1, n do t[k] = value() end
    return t
  end
  local function map(n)
    local t = {}
    for _ = 1, n do
      local k = value()
      local v = value()
      -- nil and NaN cannot be keys: drop that pair
      if k ~= nil and k == k then t[k] = v end
    end
    return t
  end
  local function ext(n)
    local tag = rd('>i1', 1)
    return m.build_ext(tag, bytes(n))
  end

  function value()
    need(1)
    local c = byte(s, i)
    i = i + 1
    if c < 0x80 then return c end
    if c >= 0xE0 then return c - 0x100 end
    if c < 0x90 then return map(c - 0x80) end
    if c < 0xA0 then return array(c - 0x90) end
    if c < 0xC0 then return bytes(c - 0xA0) end
    if c == 0xC0 then return nil end
    if c == 0xC2 then return false end
    if c == 0xC3 then return true end
    if c == 0xC4 or c == 0xD9 then return bytes(rd('>I1', 1)) end
    if c == 0xC5 or c == 0xDA then return bytes(rd('>I2', 2)) end
    if c == 0xC6 or c == 0xDB then return bytes(rd('>I4', 4)) end
    if c == 0xC7 then return ext(rd('>I1', 1)) end
    if c == 0xC8 then return ext(rd('>I2', 2)) end
    if c == 0xC9 then return ext(rd('>I4', 4)) end
    if c == 0xCA then return rd('>f', 4) end
    if c == 0xCB then return rd('>d', 8) end
    if c == 0xCC then return rd('>I1', 1) end
    if c == 0xCD then return rd('>I2', 2) end
    if c == 0xCE then return rd('>I4', 4) end
    if c == 0xCF then
      -- above the integer range: the nearest float
      local v = rd('>i8', 8)
      if v < 0 then return v + 18446744073709551616.0 end
      return v
    end
    if c == 0xD0 then return rd('>i1', 1) end
    if c == 0xD1 then return rd('>i2', 2) end
    if c == 0xD2 then return rd('>i4', 4) end
    if c == 0xD3 then return rd('>i8', 8) end
    if c >= 0xD4 and c <= 0xD8 then return ext(1 << (c - 0xD4)) end
    if c == 0xDC then return array(rd('>I2', 2)) end
    if c == 0xDD then return array(rd('>I4', 4)) end
    if c == 0xDE then return map(rd('>I2', 2)) end
    if c == 0xDF then return map(rd('>I4', 4)) end
    error(string.format('invalid MessagePack byte 0x%02X', c), 0)
  end

  return function()
    local v = value()
    return v, i
  end
end

function m.unpack(s)
  if type(s) ~= 'string' then error("bad argument #1 to unpack (string expected, got " .. type(s) .. ")", 2) end
  local ok, v, nextPos = pcall(decoder(s, 1))
  if not ok then error(v, 2) end
  if nextPos <= #s then error('extra bytes', 2) end
  return v
end

-- for pos, value in msgpack.unpacker(text): every value of a stream
function m.unpacker(s)
  if type(s) ~= 'string' then error("bad argument #1 to unpacker (string expected, got " .. type(s) .. ")", 2) end
  local pos = 1
  return function()
    if pos > #s then return nil end
    local ok, v, nextPos = pcall(decoder(s, pos))
    if not ok then error(v, 2) end
    pos = nextPos
    return pos, v
  end
end

m.set_string('string_compat')
m.set_integer('unsigned')
m.set_number('double')
m.set_array('without_hole')

return m
