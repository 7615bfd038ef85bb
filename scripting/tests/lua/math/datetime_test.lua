local t = require('testlib')
local test, eq, near, raises = t.test, t.eq, t.near, t.raises
local DateTime = require('engine/datetime')

test('construction, text form and timestamps', function()
  local d = DateTime.new(2024, 3, 5, 7, 8, 9)
  eq(d:toString(), '2024-03-05 07:08:09')
  eq(DateTime.fromTimestamp(d:toTimestamp()):toString(), '2024-03-05 07:08:09')
  -- missing parts come from the current time
  local now = os.date('*t')
  local partial = DateTime.new(2020)
  eq(partial.year, 2020); eq(partial.month, now.month)
  local n = DateTime.now()
  assert(math.abs(n:toTimestamp() - os.time()) <= 2, 'now is not now')
  raises(function() DateTime.new('2020') end, 'year is not a number')
  raises(function() DateTime.fromTimestamp('x') end, 'not a number')
end)

test('leap years and month lengths', function()
  local cases = {{2024, 2, true, 29}, {1900, 2, false, 28}, {2000, 2, true, 29}, {2023, 2, false, 28},
                 {2023, 4, false, 30}, {2023, 12, false, 31}}
  for _, c in ipairs(cases) do
    local d = DateTime.new(c[1], c[2], 1, 0, 0, 0)
    eq(d:isLeapYear(), c[3], tostring(c[1])); eq(d:getDaysInMonth(), c[4])
  end
end)

test('adding wraps across months and years', function()
  local cases = {
    {{2024, 1, 31, 12, 0, 0}, 'addMonths', 1, '2024-02-29 12:00:00'},
    {{2023, 1, 31, 12, 0, 0}, 'addMonths', 1, '2023-02-28 12:00:00'},
    {{2024, 11, 15, 12, 0, 0}, 'addMonths', 3, '2025-02-15 12:00:00'},
    {{2024, 2, 15, 12, 0, 0}, 'addMonths', -3, '2023-11-15 12:00:00'},
    {{2024, 2, 29, 12, 0, 0}, 'addYears', 1, '2025-02-28 12:00:00'},
    {{2024, 12, 31, 23, 59, 30}, 'addSeconds', 45, '2025-01-01 00:00:15'},
    {{2024, 3, 1, 0, 10, 0}, 'addMinutes', -20, '2024-02-29 23:50:00'},
    {{2024, 1, 1, 12, 0, 0}, 'addHours', 36, '2024-01-03 00:00:00'},
    {{2024, 2, 28, 12, 0, 0}, 'addDays', 2, '2024-03-01 12:00:00'},
  }
  for _, c in ipairs(cases) do
    local d = DateTime.new(table.unpack(c[1]))
    eq(d[c[2]](d, c[3]), d)
    eq(d:toString(), c[4], c[2])
  end
end)

test('compare and equals', function()
  local a = DateTime.new(2024, 5, 5, 10, 0, 0)
  local cases = {{DateTime.new(2024, 5, 5, 10, 0, 0), 0}, {DateTime.new(2024, 5, 5, 10, 0, 1), -1},
                 {DateTime.new(2023, 12, 31, 23, 59, 59), 1}, {DateTime.new(2024, 6, 1, 0, 0, 0), -1}}
  for _, c in ipairs(cases) do eq(a:compare(c[1]), c[2]) end
  eq(a:equals(DateTime.new(2024, 5, 5, 10, 0, 0)), true)
  eq(a:equals(DateTime.new(2024, 5, 5, 10, 0, 5)), false)
  eq(a == DateTime.new(2024, 5, 5, 10, 0, 0), true)
  eq(a < DateTime.new(2024, 5, 5, 10, 0, 1), true); eq(a <= a, true); eq(a > cases[3][1], true)
  eq(tostring(a), '2024-05-05 10:00:00')
end)
