-- Calendar date and time in local time.
require('engine/class')
local Class = Class
local floor, type, format = math.floor, type, string.format
local osTime, osDate = os.time, os.date

local DateTime = Class.new()

local PARTS = {'year', 'month', 'day', 'hour', 'minute', 'second'}
local DAYS = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31}

local function isLeap(y) return (y % 4 == 0 and y % 100 ~= 0) or y % 400 == 0 end
local function daysIn(y, m)
  if m == 2 and isLeap(y) then return 29 end
  return DAYS[m]
end

local function fromTable(self, t)
  self.year, self.month, self.day = t.year, t.month, t.day
  self.hour, self.minute, self.second = t.hour, t.min, t.sec
  return self
end

-- Lets os.time normalise out-of-range parts (day 32, second -5, ...).
local function normalise(self, extra)
  local t = {year = self.year, month = self.month, day = self.day,
             hour = self.hour, min = self.minute, sec = self.second}
  for k, v in pairs(extra) do t[k] = t[k] + v end
  local ts = osTime(t)
  if not ts then error('DateTime: date out of range', 3) end
  return fromTable(self, osDate('*t', ts))
end

function DateTime:__new(year, month, day, hour, minute, second)
  local now = osDate('*t')
  local given = {year, month, day, hour, minute, second}
  local defaults = {now.year, now.month, now.day, now.hour, now.min, now.sec}
  for i, name in ipairs(PARTS) do
    local v = given[i]
    if v ~= nil and type(v) ~= 'number' then
      error('DateTime.new: ' .. name .. ' is not a number', 3)
    end
    self[name] = v or defaults[i]
  end
end

function DateTime.now()
  return DateTime.new()
end

function DateTime.fromTimestamp(seconds)
  if type(seconds) ~= 'number' then error('DateTime.fromTimestamp: seconds is not a number', 2) end
  local t = osDate('*t', floor(seconds))
  if not t then error('DateTime.fromTimestamp: time out of range', 2) end
  return DateTime.new(t.year, t.month, t.day, t.hour, t.min, t.sec)
end

function DateTime:toTimestamp()
  return osTime({year = self.year, month = self.month, day = self.day,
                 hour = self.hour, min = self.minute, sec = self.second})
end

function DateTime:toString()
  return format('%04d-%02d-%02d %02d:%02d:%02d', floor(self.year), floor(self.month), floor(self.day),
                floor(self.hour), floor(self.minute), floor(self.second))
end

function DateTime:isLeapYear() return isLeap(self.year) end
function DateTime:getDaysInMonth() return daysIn(self.year, self.month) end

function DateTime:addSeconds(n) return normalise(self, {sec = n}) end
function DateTime:addMinutes(n) return normalise(self, {min = n}) end
function DateTime:addHours(n) return normalise(self, {hour = n}) end
function DateTime:addDays(n) return normalise(self, {day = n}) end

function DateTime:addMonths(n)
  local total = self.year * 12 + (self.month - 1) + n
  self.year = total // 12
  self.month = total % 12 + 1
  local last = daysIn(self.year, self.month)
  if self.day > last then self.day = last end
  return self
end

function DateTime:addYears(n) return self:addMonths(12 * n) end

function DateTime:compare(other)
  for _, name in ipairs(PARTS) do
    local a, b = self[name], other[name]
    if a < b then return -1 elseif a > b then return 1 end
  end
  return 0
end

function DateTime:equals(other) return self:compare(other) == 0 end

-- print(date), date1 < date2 and == read as one would expect
local mt = DateTime.metatable
mt.__tostring = function(d) return d:toString() end
mt.__eq = function(a, b) return a:compare(b) == 0 end
mt.__lt = function(a, b) return a:compare(b) < 0 end
mt.__le = function(a, b) return a:compare(b) <= 0 end

return DateTime
