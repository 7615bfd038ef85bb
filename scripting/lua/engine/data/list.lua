-- Doubly linked list with iterators; nodes are {value, prev, next, list}.
local setmetatable = rawget(_G, 'Class') and Class.__setmetatable or setmetatable

local List = {}
local methods = {_type = 'List', _isList = true}
local mt = {__index = methods}
local Iterator = {}
local imt = {__index = Iterator}

function List.new()
  return setmetatable({_head = nil, _tail = nil, _count = 0}, mt)
end

local function iter(list, node) return setmetatable({_list = list, _node = node}, imt) end

local function link(list, node, after)
  -- insert node after 'after' (nil: at the front)
  node.list = list
  if after then
    node.prev, node.next = after, after.next
    if after.next then after.next.prev = node else list._tail = node end
    after.next = node
  else
    node.prev, node.next = nil, list._head
    if list._head then list._head.prev = node else list._tail = node end
    list._head = node
  end
  list._count = list._count + 1
  return node
end

local function unlink(list, node)
  if node.prev then node.prev.next = node.next else list._head = node.next end
  if node.next then node.next.prev = node.prev else list._tail = node.prev end
  node.list = nil
  list._count = list._count - 1
  return node.value
end

function methods:pushBack(v) link(self, {value = v}, self._tail); return self end
function methods:pushFront(v) link(self, {value = v}, nil); return self end
function methods:popBack() if self._tail then return unlink(self, self._tail) end end
function methods:popFront() if self._head then return unlink(self, self._head) end end
function methods:front() return self._head and self._head.value end
function methods:back() return self._tail and self._tail.value end
function methods:empty() return self._head == nil end
function methods:size() return self._count end

function methods:clear()
  local n = self._head
  while n do local nx = n.next; n.list = nil; n = nx end
  self._head, self._tail, self._count = nil, nil, 0
  return self
end

function methods:clone()
  local c = List.new()
  local n = self._head
  while n do c:pushBack(n.value); n = n.next end
  return c
end

function methods:toTable()
  local t, i, n = {}, 0, self._head
  while n do i = i + 1; t[i] = n.value; n = n.next end
  return t
end

function methods:print()
  local parts = {}
  for i, v in ipairs(self:toTable()) do parts[i] = tostring(v) end
  print('[' .. table.concat(parts, ', ') .. ']')
end

-- begin() is the first element and _end() the last, so walks both ways read
-- alike: while it:valid() do ... it:next() (or it:prev()) end. Walking off
-- either end gives an invalid iterator, which insert() treats as the back.
function methods:begin() return iter(self, self._head) end
function methods:_end() return iter(self, self._tail) end

local function checkIter(list, it)
  if type(it) ~= 'table' or getmetatable(it) ~= imt or it._list ~= list then
    error('List: not an iterator of this list', 3)
  end
  if it._node and it._node.list ~= list then error('List: iterator was erased', 3) end
end

function methods:find(value, from)
  if from then checkIter(self, from) end
  local n = from and from._node or (not from and self._head)
  while n do
    if n.value == value then return iter(self, n) end
    n = n.next
  end
  return nil
end

function methods:findLast(value, from)
  if from then checkIter(self, from) end
  local n = from and (from._node or self._tail) or self._tail
  while n do
    if n.value == value then return iter(self, n) end
    n = n.prev
  end
  return nil
end

function methods:erase(it)
  checkIter(self, it)
  local n = it._node
  if not n then return it end
  it._node = n.next
  unlink(self, n)
  return it
end

function methods:eraseValue(v)
  local n = self._head
  while n do
    if n.value == v then unlink(self, n); return true end
    n = n.next
  end
  return false
end

function methods:eraseAll(v)
  local n, count = self._head, 0
  while n do
    local nx = n.next
    if n.value == v then unlink(self, n); count = count + 1 end
    n = nx
  end
  return count
end

-- after the iterator's element; at _end() that is the back
function methods:insert(it, v)
  checkIter(self, it)
  return iter(self, link(self, {value = v}, it._node or self._tail))
end

function methods:insertBefore(it, v)
  checkIter(self, it)
  local n = it._node
  return iter(self, link(self, {value = v}, n and n.prev or (not n and self._tail) or nil))
end

function Iterator:valid() return self._node ~= nil and self._node.list == self._list end
function Iterator:value() local n = self._node; return n and n.value end
function Iterator:next(count)
  for _ = 1, count or 1 do
    if not self._node then break end
    self._node = self._node.next
  end
  return self
end
function Iterator:prev(count)
  for _ = 1, count or 1 do
    if not self._node then break end
    self._node = self._node.prev
  end
  return self
end
function Iterator:erase()
  return self._list:erase(self)
end
imt.__eq = function(a, b) return a._list == b._list and a._node == b._node end

-- for value in ilist(list) / rilist(list)
function ilist(list)
  local n = list._head
  return function()
    if n then local v = n.value; n = n.next; return v end
  end
end
function rilist(list)
  local n = list._tail
  return function()
    if n then local v = n.value; n = n.prev; return v end
  end
end

mt.__len = function(l) return l._count end
mt.__tostring = function(l)
  local parts = {}
  for i, v in ipairs(l:toTable()) do parts[i] = tostring(v) end
  return 'List[' .. table.concat(parts, ', ') .. ']'
end

return setmetatable(List, {__call = function() return List.new() end})
