local t = require('testlib')
local test, eq, near, raises = t.test, t.eq, t.near, t.raises
local List = require('engine/data/list')
local Set = require('engine/data/set')

local function items(list)
  local out = {}
  for v in ilist(list) do out[#out + 1] = tostring(v) end
  return table.concat(out, ',')
end

test('list ends, size and clearing', function()
  local l = List.new()
  eq(l:empty(), true); eq(l:popBack(), nil); eq(l:front(), nil)
  l:pushBack(2); l:pushBack(3); l:pushFront(1)
  eq(items(l), '1,2,3'); eq(l:size(), 3); eq(l:front(), 1); eq(l:back(), 3)
  eq(l:popFront(), 1); eq(l:popBack(), 3); eq(items(l), '2')
  local c = l:clone()
  c:pushBack(9)
  eq(items(l), '2'); eq(items(c), '2,9')
  local back = {}
  for v in rilist(c) do back[#back + 1] = v end
  eq(back[1], 9); eq(back[2], 2)
  c:clear(); eq(c:size(), 0); eq(c:empty(), true); eq(items(c), '')
end)

test('list iterators walk, insert and erase', function()
  local l = List.new()
  for _, v in ipairs({'a', 'b', 'c', 'b', 'd'}) do l:pushBack(v) end
  local it = l:begin()
  eq(it:value(), 'a'); eq(it:next(2):value(), 'c'); eq(it:prev():value(), 'b')
  local e = l:_end()
  eq(e:value(), 'd'); eq(e:prev(2):value(), 'c')
  local back = {}
  local r = l:_end()
  while r:valid() do back[#back + 1] = r:value(); r:prev() end
  eq(table.concat(back), 'dbcba')
  eq(l:begin():prev():valid(), false); eq(l:_end():next():valid(), false)
  eq(List.new():_end():valid(), false)
  eq(l:find('b'):next():value(), 'c')
  eq(l:find('b', l:find('c')):next():value(), 'd')
  eq(l:findLast('b'):prev():value(), 'c')
  eq(l:find('zzz'), nil)
  l:insert(l:find('c'), 'c2'); l:insertBefore(l:begin(), 'start'); l:insert(l:_end(), 'end2')
  l:insertBefore(l:_end(), 'end')
  eq(items(l), 'start,a,b,c,c2,b,d,end,end2')
  -- past either end counts as the back
  l:insert(l:_end():next(), 'x'); eq(l:back(), 'x'); l:popBack()
  local gone = l:find('c')
  local after = l:erase(gone)
  eq(after:value(), 'c2'); eq(items(l), 'start,a,b,c2,b,d,end,end2')
  eq(l:eraseValue('b'), true); eq(items(l), 'start,a,c2,b,d,end,end2')
  l:pushBack('b')
  eq(l:eraseAll('b'), 2); eq(items(l), 'start,a,c2,d,end,end2'); eq(l:size(), 6)
  -- an iterator of a removed element is no longer valid; using it fails clearly
  local d = l:find('d')
  l:eraseValue('d')
  eq(d:valid(), false)
  raises(function() l:insert(d, 'x') end, 'erased')
  raises(function() l:erase(List.new():begin()) end, 'not an iterator of this list')
  -- erasing through the iterator while walking
  local w = l:begin()
  while w:valid() do
    if w:value():sub(1, 3) == 'end' then w:erase() else w:next() end
  end
  eq(items(l), 'start,a,c2')
end)

test('set keeps insertion order and ignores duplicates', function()
  local s = Set.new({3, 1, 3, 2})
  eq(s:size(), 3); eq(table.concat(s:toList(), ','), '3,1,2')
  s:add(1); s:add(5)
  eq(table.concat(s:toList(), ','), '3,1,2,5')
  eq(s:contains(2), true); eq(s:contains(9), false); eq(s:contains(nil), false)
  eq(s:remove(1), true); eq(s:remove(1), false)
  eq(table.concat(s:toList(), ','), '3,2,5')
  eq(s:removeIf(function(v) return v > 2 end), 2)
  eq(table.concat(s:toList(), ','), '2')
  raises(function() s:add(nil) end, 'cannot add nil')
  local a, b = Set:new({1, 2, 3}), Set.new({4, 3, 2})
  eq(table.concat(a:union(b):toList(), ','), '1,2,3,4')
  eq(table.concat(b:intersection(a):toList(), ','), '3,2')
  eq(a:size(), 3)
end)

test('set walks: stop early, removals wait for the outermost walk', function()
  local s = Set.new({'a', 'b', 'c', 'd'})
  local seen = {}
  s:forEach(function(v) seen[#seen + 1] = v; return v == 'b' end)
  eq(table.concat(seen, ''), 'ab')
  seen = {}
  s:forEach(function(v)
    seen[#seen + 1] = v
    if v == 'a' then
      s:remove('c')
      s:forEach(function(inner) if inner == 'd' then s:remove('d') end end)
      eq(s:contains('c'), true)
    end
  end)
  eq(table.concat(seen, ''), 'abcd')
  eq(table.concat(s:toList(), ''), 'ab')
  -- an error inside the walk still applies the removals and is passed on
  raises(function() s:forEach(function(v) s:remove('a'); error('boom') end) end, 'boom')
  eq(table.concat(s:toList(), ''), 'b')
end)
