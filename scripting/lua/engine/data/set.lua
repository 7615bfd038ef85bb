-- Set that keeps insertion order. Removals made during forEach wait until
-- the outermost walk ends, so a walk never skips or repeats an element.
local setmetatable = rawget(_G, 'Class') and Class.__setmetatable or setmetatable

local Set = {}
local methods = {_type = 'Set', _isSet = true}
local mt = {__index = methods}

function Set.new(values, extra)
  if values == Set then values = extra end
  local s = setmetatable({_items = {}, _index = {}, _n = 0, _walking = 0, _pending = nil}, mt)
  if values then for _, v in ipairs(values) do s:add(v) end end
  return s
end

function methods:add(v)
  if v == nil then error('Set: cannot add nil', 2) end
  if self._index[v] then return self end
  local n = self._n + 1
  self._n = n
  self._items[n] = v
  self._index[v] = n
  return self
end

local function removeNow(s, v)
  local pos = s._index[v]
  if not pos then return false end
  local items, index = s._items, s._index
  table.remove(items, pos)
  index[v] = nil
  s._n = s._n - 1
  for i = pos, s._n do index[items[i]] = i end
  return true
end

function methods:remove(v)
  if v == nil or not self._index[v] then return false end
  if self._walking > 0 then
    self._pending = self._pending or {}
    self._pending[#self._pending + 1] = v
    return true
  end
  return removeNow(self, v)
end

function methods:removeIf(pred)
  local doomed = {}
  for i = 1, self._n do
    local v = self._items[i]
    if pred(v) then doomed[#doomed + 1] = v end
  end
  for _, v in ipairs(doomed) do self:remove(v) end
  return #doomed
end

function methods:forEach(fn)
  self._walking = self._walking + 1
  local items = self._items
  local ok, err = pcall(function()
    for i = 1, self._n do
      if fn(items[i]) == true then break end
    end
  end)
  self._walking = self._walking - 1
  if self._walking == 0 and self._pending then
    local pending = self._pending
    self._pending = nil
    for _, v in ipairs(pending) do removeNow(self, v) end
  end
  if not ok then error(err, 0) end
  return self
end

function methods:union(other)
  local r = Set.new()
  for i = 1, self._n do r:add(self._items[i]) end
  for i = 1, other._n do r:add(other._items[i]) end
  return r
end

function methods:intersection(other)
  local r = Set.new()
  for i = 1, self._n do
    local v = self._items[i]
    if other._index[v] then r:add(v) end
  end
  return r
end

function methods:size() return self._n end
function methods:contains(v) return v ~= nil and self._index[v] ~= nil end

function methods:toList()
  local t = {}
  for i = 1, self._n do t[i] = self._items[i] end
  return t
end

mt.__len = function(s) return s._n end

return setmetatable(Set, {__call = function(_, values) return Set.new(values) end})
