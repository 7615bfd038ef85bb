-- Factory of JSON encoders: encode(value, nullValue) -> text.
local type, format, concat, pairs, mtype, huge = type, string.format, table.concat, pairs, math.type, math.huge

local escapes = {['"'] = '\\"', ['\\'] = '\\\\', ['\b'] = '\\b', ['\f'] = '\\f',
                 ['\n'] = '\\n', ['\r'] = '\\r', ['\t'] = '\\t'}
local function escape(c) return escapes[c] or format('\\u%04x', c:byte()) end
local function quote(s) return '"' .. s:gsub('[%c"\\]', escape) .. '"' end

-- errors are tables inside, texts raised at the caller's line outside
local function fail(msg) error({msg}, 0) end

local function newEncoder()
  return function(value, nullv)
    local out, n, visiting = {}, 0, {}

    local function encodeValue(v)
      if v == nil or (nullv ~= nil and v == nullv) then
        n = n + 1; out[n] = 'null'; return
      end
      local t = type(v)
      if t == 'string' then
        n = n + 1; out[n] = quote(v)
      elseif t == 'number' then
        if v ~= v or v == huge or v == -huge then fail('invalid number') end
        n = n + 1; out[n] = mtype(v) == 'integer' and format('%d', v) or format('%.17g', v)
      elseif t == 'boolean' then
        n = n + 1; out[n] = v and 'true' or 'false'
      elseif t == 'table' then
        if visiting[v] then fail('loop detected') end
        visiting[v] = true
        local len = v[0]
        if type(len) ~= 'number' and v[1] ~= nil then
          len = 1
          while v[len + 1] ~= nil do len = len + 1 end
        end
        if type(len) == 'number' then
          n = n + 1; out[n] = '['
          for i = 1, len do
            if i > 1 then n = n + 1; out[n] = ',' end
            encodeValue(v[i])
          end
          n = n + 1; out[n] = ']'
        else
          n = n + 1; out[n] = '{'
          local first = true
          for k, item in pairs(v) do
            local kt = type(k)
            local key
            if kt == 'string' then key = quote(k)
            elseif kt == 'number' then key = '"' .. (mtype(k) == 'integer' and format('%d', k) or format('%.17g', k)) .. '"'
            else fail('invalid type value') end
            if not first then n = n + 1; out[n] = ',' end
            first = false
            n = n + 1; out[n] = key
            n = n + 1; out[n] = ':'
            encodeValue(item)
          end
          n = n + 1; out[n] = '}'
        end
        visiting[v] = nil
      else
        fail('invalid type value')
      end
    end

    local ok, err = pcall(encodeValue, value)
    if not ok then
      if type(err) == 'table' then error(err[1], 2) end
      error(err, 0)
    end
    return concat(out)
  end
end

return newEncoder
