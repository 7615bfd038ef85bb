-- A tiny assertion module for the Lua test files (scripting_lua_tests).
--   local t = require("testlib")
--   t.test("adds", function() t.eq(1 + 1, 2) end)
-- Each failure is kept with the file and line of the failed assertion; the
-- runner reports them all. A test may await engine promises.
local M = {}

local results = { passed = 0, failures = {}, done = false }
_G.__testlib_results = results

local function show(v)
  if type(v) == "string" then return string.format("%q", v) end
  return tostring(v)
end

local function deepEqual(a, b, seen)
  if a == b then return true end
  if type(a) ~= "table" or type(b) ~= "table" then return false end
  seen = seen or {}
  if seen[a] == b then return true end
  seen[a] = b
  for k, v in pairs(a) do
    if not deepEqual(v, b[k], seen) then return false end
  end
  for k in pairs(b) do
    if a[k] == nil then return false end
  end
  return true
end

-- Tables compare by content.
function M.eq(actual, expected, message)
  if not deepEqual(actual, expected) then
    error((message and (message .. ": ") or "") .. "expected " .. show(expected) .. ", got " .. show(actual), 2)
  end
end

function M.near(actual, expected, eps, message)
  eps = eps or 1e-9
  if type(actual) ~= "number" or math.abs(actual - expected) > eps then
    error((message and (message .. ": ") or "") .. "expected " .. show(expected) .. " within " .. eps .. ", got " ..
      show(actual), 2)
  end
end

function M.truthy(value, message)
  if not value then error(message or ("expected a true value, got " .. show(value)), 2) end
end

-- fn must raise an error whose text holds the pattern (plain text search).
function M.raises(fn, pattern)
  local ok, err = pcall(fn)
  if ok then error("expected an error matching " .. show(pattern) .. ", but none was raised", 2) end
  if pattern and not tostring(err):find(pattern, 1, true) then
    error("expected an error matching " .. show(pattern) .. ", got " .. show(tostring(err)), 2)
  end
  return err
end

function M.test(name, fn)
  local ok, err = xpcall(fn, function(e)
    return tostring(e)
  end)
  if ok then
    results.passed = results.passed + 1
  else
    results.failures[#results.failures + 1] = name .. ": " .. err
  end
end

-- Called by the runner after the file's last line.
function M.finish()
  results.done = true
end

_G.test = M.test
_G.eq = M.eq
_G.near = M.near
_G.raises = M.raises

return M
