local t = require('testlib')
local test, eq, near, raises = t.test, t.eq, t.near, t.raises
local json = require('engine/json')

test('encode scalars, texts and the array/object rule', function()
  local cases = {
    {{}, '{}'}, {{1, 2, nil, 4}, '[1,2]'}, {{[0] = 3, 'a'}, '["a",null,null]'},
    {{[0] = 0}, '[]'}, {true, 'true'}, {false, 'false'}, {42, '42'}, {-7, '-7'},
    {0.1, '0.10000000000000001'}, {2.5, '2.5'}, {1e300, '1.0000000000000001e+300'},
    {'a"b\\c\n\t\b\f\r', '"a\\"b\\\\c\\n\\t\\b\\f\\r"'}, {'\1\31', '"\\u0001\\u001f"'},
    {'h\u{e9}/', '"h\u{e9}/"'}, {{a = {b = {}}}, '{"a":{"b":{}}}'}, {{[5] = 'x'}, '{"5":"x"}'},
    {{{1}, {}}, '[[1],{}]'},
  }
  for i, c in ipairs(cases) do eq(json.encode(c[1]), c[2], 'case ' .. i) end
  -- a chosen null marker becomes null both ways
  local NULL = {}
  eq(json.encode({1, NULL, 3}, NULL), '[1,null,3]')
  local v = json.decode('[1,null,3]', 1, NULL)
  eq(v[2], NULL); eq(#v, 3)
end)

test('encode failures', function()
  local loop = {}
  loop.self = loop
  local cases = {
    {0 / 0, 'invalid number'}, {math.huge, 'invalid number'}, {{x = -math.huge}, 'invalid number'},
    {loop, 'loop detected'}, {{f = print}, 'invalid type value'}, {print, 'invalid type value'},
    {{[true] = 1}, 'invalid type value'},
  }
  for _, c in ipairs(cases) do raises(function() json.encode(c[1]) end, c[2]) end
  -- the same table twice side by side is not a loop
  local shared = {1}
  eq(json.encode({shared, shared}), '[[1],[1]]')
end)

test('decode values and positions', function()
  eq(json.decode(''), nil)
  eq(json.decode('  '), nil)
  local text = ' {"a": [1, 2.5, -3e2, true, false, null], "b": "x\\u00e9\\ud83d\\ude00\\n"} '
  local v, pos = json.decode(text)
  eq(v.a[1], 1); eq(math.type(v.a[1]), 'integer'); eq(v.a[2], 2.5); eq(v.a[3], -300.0)
  eq(v.a[4], true); eq(v.a[5], false); eq(v.a[6], nil)
  eq(v.b, 'x\u{e9}\u{1F600}\n')
  eq(pos, #text + 1)
  -- from a position, as a stream reader would
  local second = json.decode('[1] [2]', 5)
  eq(second[1], 2)
  local arr = json.decode('[[], [null, null]]', 1, nil, true)
  eq(arr[0], 2); eq(arr[1][0], 0); eq(arr[2][0], 2)
end)

test('decode errors', function()
  local cases = {
    {'"abc', 'parse error at 1: unterminated string'},
    {'[1, 2', 'parse error at 6: json ended'},
    {'{"a" 1}', "parse error at 6: expected ':'"},
    {'[1 2]', 'parse error at 4: expected'},
    {'tru', 'parse error at 1: unexpected character'},
    {'"\\x"', 'parse error at 2: invalid escape'},
    {'"\\u12g4"', 'invalid unicode escape'},
    {'-', 'invalid number'},
    {'{1: 2}', 'expected a key'},
  }
  for _, c in ipairs(cases) do raises(function() json.decode(c[1]) end, c[2]) end
  raises(function() json.decode(string.rep('[', 1001) .. string.rep(']', 1001)) end, 'too deeply nested json (> 1000)')
  local deep = json.decode(string.rep('[', 1000) .. string.rep(']', 1000))
  eq(type(deep[1]), 'table')
  raises(function() json.decode(nil) end, 'expected a text')
end)

test('round trips through text', function()
  local values = {
    {name = 'n\u{e9}', list = {1, 2, {3, {4}}}, flag = false, deep = {a = {b = {c = 'd'}}}},
    {0.1, 1 / 3, -0.0, 123456789012, 1e-300},
  }
  local function same(a, b)
    if type(a) ~= 'table' then eq(a, b); return end
    for k, v in pairs(a) do same(v, b[k]) end
    for k in pairs(b) do assert(a[k] ~= nil, 'extra key ' .. tostring(k)) end
  end
  for _, v in ipairs(values) do same(json.decode(json.encode(v)), v) end
  -- each factory makes independent functions
  local enc = require('engine/json/jsonencoder')()
  local dec = require('engine/json/jsondecoder')()
  eq(dec(enc({x = {1}})).x[1], 1)
end)

test('random and cut-short text only ever fails with an error', function()
  math.randomseed(11)
  local good = json.encode({a = {1, 2.5, 'x\n\u{e9}'}, b = {c = {true, false}}, d = -1e-5})
  local alphabet = '{}[]":,.-+eE0123456789 \\ntruefalsnul\u{e9}'
  for n = 1, 1500 do
    local s
    if n % 2 == 0 then
      s = good:sub(1, math.random(0, #good - 1))
    else
      local chars = {}
      for i = 1, math.random(1, 30) do
        local k = math.random(1, #alphabet)
        chars[i] = alphabet:sub(k, k)
      end
      s = table.concat(chars)
    end
    local ok, err = pcall(json.decode, s)
    if not ok then eq(type(err), 'string') end
  end
end)
