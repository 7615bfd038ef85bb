-- Factory of JSON decoders: decode(text, position, nullValue, arrayLength) -> value, next position.
local byte, sub, find, char, tonumber, type = string.byte, string.sub, string.find, utf8.char, tonumber, type
local concat = table.concat
local MAX_DEPTH = 1000

local escapes = {[34] = '"', [92] = '\\', [47] = '/', [98] = '\b', [102] = '\f', [110] = '\n', [114] = '\r', [116] = '\t'}

local function newDecoder()
  return function(text, pos, nullv, arraylen)
    if type(text) ~= 'string' then error('json decode: expected a text, got ' .. type(text), 2) end
    local i = pos or 1
    local depth = 0

    local function fail(msg, at) error({'parse error at ' .. (at or i) .. ': ' .. msg}, 0) end
    local function skip()
      i = find(text, '[^ \t\r\n]', i) or #text + 1
    end

    local parseValue

    local function parseString()
      -- i is at the opening quote
      local parts, np = nil, 0
      local j = i + 1
      while true do
        local k = find(text, '["\\%c]', j)
        if not k then fail('unterminated string', i) end
        local c = byte(text, k)
        if c == 34 then
          local s = sub(text, j, k - 1)
          i = k + 1
          if parts then np = np + 1; parts[np] = s; return concat(parts) end
          return s
        end
        if c ~= 92 then fail('control character in string', k) end
        parts = parts or {}
        np = np + 1; parts[np] = sub(text, j, k - 1)
        local e = byte(text, k + 1)
        if not e then fail('unterminated string', i) end
        if e == 117 then
          local hex = sub(text, k + 2, k + 5)
          if not find(hex, '^%x%x%x%x$') then fail('invalid unicode escape', k) end
          local cp = tonumber(hex, 16)
          j = k + 6
          if cp >= 0xD800 and cp <= 0xDBFF then
            local lo = find(text, '^\\u[dD][c-fC-F]%x%x', j) and tonumber(sub(text, j + 2, j + 5), 16)
            if lo then
              cp = 0x10000 + (cp - 0xD800) * 0x400 + (lo - 0xDC00)
              j = j + 6
            end
          end
          np = np + 1; parts[np] = char(cp)
        else
          local s = escapes[e]
          if not s then fail('invalid escape', k) end
          np = np + 1; parts[np] = s
          j = k + 2
        end
      end
    end

    local function parseArray()
      depth = depth + 1
      if depth > MAX_DEPTH then error({'too deeply nested json (> 1000)'}, 0) end
      i = i + 1
      local arr, n = {}, 0
      skip()
      if byte(text, i) == 93 then
        i = i + 1
      else
        while true do
          n = n + 1
          arr[n] = parseValue()
          skip()
          local c = byte(text, i)
          if c == 93 then i = i + 1; break end
          if c ~= 44 then fail(c and "expected ',' or ']'" or 'json ended') end
          i = i + 1
        end
      end
      if arraylen then arr[0] = n end
      depth = depth - 1
      return arr
    end

    local function parseObject()
      depth = depth + 1
      if depth > MAX_DEPTH then error({'too deeply nested json (> 1000)'}, 0) end
      i = i + 1
      local obj = {}
      skip()
      if byte(text, i) == 125 then
        i = i + 1
      else
        while true do
          skip()
          local c = byte(text, i)
          if c ~= 34 then fail(c and 'expected a key' or 'json ended') end
          local key = parseString()
          skip()
          c = byte(text, i)
          if c ~= 58 then fail(c and "expected ':'" or 'json ended') end
          i = i + 1
          obj[key] = parseValue()
          skip()
          c = byte(text, i)
          if c == 125 then i = i + 1; break end
          if c ~= 44 then fail(c and "expected ',' or '}'" or 'json ended') end
          i = i + 1
        end
      end
      depth = depth - 1
      return obj
    end

    function parseValue()
      skip()
      local c = byte(text, i)
      if c == 34 then return parseString() end
      if c == 123 then return parseObject() end
      if c == 91 then return parseArray() end
      if c == 116 then
        if sub(text, i, i + 3) == 'true' then i = i + 4; return true end
      elseif c == 102 then
        if sub(text, i, i + 4) == 'false' then i = i + 5; return false end
      elseif c == 110 then
        if sub(text, i, i + 3) == 'null' then i = i + 4; return nullv end
      elseif c == 45 or (c and c >= 48 and c <= 57) then
        local s, e = find(text, '^-?%d+', i)
        if s then
          local e2 = select(2, find(text, '^%.%d+', e + 1))
          if e2 then e = e2 end
          e2 = select(2, find(text, '^[eE][-+]?%d+', e + 1))
          if e2 then e = e2 end
          local num = tonumber(sub(text, s, e))
          if num then i = e + 1; return num end
        end
        fail('invalid number')
      elseif not c then
        fail('json ended')
      end
      fail('unexpected character')
    end

    skip()
    if i > #text then return nil, i end
    local ok, value = pcall(parseValue)
    if not ok then
      if type(value) == 'table' then error(value[1], 2) end
      error(value, 0)
    end
    skip()
    return value, i
  end
end

return newDecoder
