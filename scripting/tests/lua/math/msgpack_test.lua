local t = require('testlib')
local test, eq, near, raises = t.test, t.eq, t.near, t.raises
local mp = require('engine/msgpack')

local function hex(s) return (s:gsub('.', function(c) return string.format('%02x', c:byte()) end)) end
local function unhex(h) return (h:gsub('%x%x', function(x) return string.char(tonumber(x, 16)) end)) end

test('pack gives the known bytes', function()
  local cases = {
    {nil, 'c0'}, {true, 'c3'}, {false, 'c2'},
    {0, '00'}, {127, '7f'}, {128, 'cc80'}, {255, 'ccff'}, {256, 'cd0100'},
    {65536, 'ce00010000'}, {4294967296, 'cf0000000100000000'},
    {-1, 'ff'}, {-32, 'e0'}, {-33, 'd0df'}, {-129, 'd1ff7f'}, {-40000, 'd2ffff63c0'},
    {1.5, 'cb3ff8000000000000'}, {2.0, 'cb4000000000000000'},
    {'', 'a0'}, {'abc', 'a3616263'}, {string.rep('x', 40), 'da0028' .. string.rep('78', 40)},
    {{}, '90'}, {{1, 2, 3}, '93010203'}, {{a = 1}, '81a16101'}, {{[2] = 5}, '810205'},
    {{1, {true}}, '920191c3'},
  }
  for i, c in ipairs(cases) do eq(hex(mp.pack(c[1])), c[2], 'case ' .. i) end
  local long = {}
  for i = 1, 20 do long[i] = i end
  eq(hex(mp.pack(long)):sub(1, 6), 'dc0014')
end)

test('unpack of known bytes and round trips', function()
  local cases = {
    {'c0', nil}, {'cc80', 128}, {'d0df', -33}, {'ca3fc00000', 1.5}, {'cb3ff8000000000000', 1.5},
    {'d903616263', 'abc'}, {'c403616263', 'abc'}, {'e0', -32}, {'cfffffffffffffffff', 18446744073709551615.0},
  }
  for i, c in ipairs(cases) do eq(mp.unpack(unhex(c[1])), c[2], 'case ' .. i) end
  local v = mp.unpack(unhex('82a178cb3ff8000000000000a179930102c0'))
  eq(v.x, 1.5); eq(v.y[1], 1); eq(v.y[2], 2); eq(v.y[3], nil)
  -- timestamp extension (32-bit seconds)
  eq(mp.unpack(unhex('d6ff0000000a')), 10)

  local values = {
    {pos = {x = 1.25, y = -2, z = 3e10}, name = 'node', tags = {'a', 'b'}, on = true},
    math.maxinteger, math.mininteger, -0.5, string.rep('\0\255', 40000),
  }
  for _, value in ipairs(values) do
    local back = mp.unpack(mp.pack(value))
    if type(value) == 'table' then
      eq(back.pos.z, 3e10); eq(back.pos.y, -2); eq(back.tags[2], 'b'); eq(back.on, true)
    else
      eq(back, value)
    end
  end
  local stream, got = mp.pack(1) .. mp.pack('two') .. mp.pack({3}), {}
  for _, value in mp.unpacker(stream) do got[#got + 1] = value end
  eq(got[2], 'two'); eq(got[3][1], 3)
end)

test('settings change the encoding', function()
  local s40 = string.rep('x', 40)
  mp.set_string('string')
  eq(hex(mp.pack(s40)):sub(1, 4), 'd928')
  mp.set_string('binary')
  eq(hex(mp.pack('ab')), 'c4026162')
  mp.set_string('string_compat')
  mp.set_integer('signed')
  eq(hex(mp.pack(200)), 'd100c8')
  mp.set_integer('unsigned')
  mp.set_number('float')
  eq(hex(mp.pack(1.5)), 'ca3fc00000')
  mp.set_number('double')
  mp.set_array('with_hole')
  eq(hex(mp.pack({1, nil, 3})), '9301c003')
  mp.set_array('always_as_map')
  eq(hex(mp.pack({7})), '810107')
  mp.set_array('without_hole')
  raises(function() mp.set_array('sometimes') end, "invalid option 'sometimes'")
  -- a replaced packer is used for its type
  local saved = mp.packers['boolean']
  mp.packers['boolean'] = function(buffer, b) buffer[#buffer + 1] = string.char(b and 1 or 0) end
  eq(hex(mp.pack({true, false})), '920100')
  mp.packers['boolean'] = saved
end)

test('bad values and bad bytes fail cleanly', function()
  local loop = {}
  loop[1] = loop
  raises(function() mp.pack(print) end, "pack 'function' is unimplemented")
  raises(function() mp.pack({f = print}) end, "pack 'function' is unimplemented")
  raises(function() mp.pack(loop) end, 'loop detected')
  -- a failed pack leaves nothing behind for the next one
  local shared = {1}
  eq(hex(mp.pack({shared, shared})), '9291019101')
  raises(function() mp.unpack(unhex('930102')) end, 'missing bytes')
  raises(function() mp.unpack(unhex('0102')) end, 'extra bytes')
  raises(function() mp.unpack(unhex('c1')) end, 'invalid MessagePack byte 0xC1')
  raises(function() mp.unpack(unhex('dbffffffff')) end, 'missing bytes')
  raises(function() mp.unpack(nil) end, 'string expected')
end)

test('random and cut-short input only ever fails with an error', function()
  math.randomseed(7)
  local good = mp.pack({a = {1, 2.5, 'x'}, b = string.rep('y', 300), c = {[10] = true}})
  for n = 1, 1500 do
    local s
    if n % 2 == 0 then
      s = good:sub(1, math.random(0, #good - 1))
    else
      local bytes = {}
      for i = 1, math.random(1, 24) do bytes[i] = string.char(math.random(0, 255)) end
      s = table.concat(bytes)
    end
    local ok, err = pcall(mp.unpack, s)
    if not ok then eq(type(err), 'string') end
  end
end)
