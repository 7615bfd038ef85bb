-- General matrices over tables of rows (m[i][j]); elements may be numbers or
-- complex numbers from engine/math/complex.
local setmetatable = rawget(_G, 'Class') and Class.__setmetatable or setmetatable
local complex = require('engine/math/complex')
local floor, sqrt, type, getmetatable, format, mtype = math.floor, math.sqrt, type, getmetatable, string.format, math.type

local Matrix = {}
local methods = {_type = 'Matrix', _isMatrix = true}
local mt = {__index = methods}
Matrix.metatable = mt

local function isMatrix(m) return getmetatable(m) == mt end
local function wrap(rows) return setmetatable(rows, mt) end

local function absval(x)
  if type(x) == 'number' then return x < 0 and -x or x end
  return complex.abs(x)
end
local function iszero(x) return absval(x) == 0 end
local function copyElement(x)
  if type(x) == 'table' and complex.type(x) then return complex.copy(x) end
  return x
end

local function rows(m) return #m end
local function cols(m) return m[1] and #m[1] or 0 end

local function filled(r, c, v)
  local m = {}
  for i = 1, r do
    local row = {}
    for j = 1, c do row[j] = v end
    m[i] = row
  end
  return wrap(m)
end

local function identity(n)
  local m = filled(n, n, 0)
  for i = 1, n do m[i][i] = 1 end
  return m
end

local function check(cond, msg) if not cond then error(msg, 3) end end

-- Matrix:new(rows, columns, value|data), Matrix:new(n, 'I'), Matrix:new(rowsTable)
function Matrix.new(a, b, c, d)
  if a == Matrix then a, b, c = b, c, d end
  if type(a) == 'table' then
    if type(a[1]) ~= 'table' then
      -- a flat list is a column
      local m = {}
      for i = 1, #a do m[i] = {a[i]} end
      return wrap(m)
    end
    return wrap(a)
  end
  check(type(a) == 'number' and a >= 1 and a == floor(a), 'Matrix.new: rows must be a positive whole number')
  if b == 'I' then return identity(a) end
  local ncols = b or a
  check(type(ncols) == 'number' and ncols >= 1 and ncols == floor(ncols), 'Matrix.new: columns must be a positive whole number')
  if type(c) == 'table' then
    -- element (i, j) from data[(j - 1) * rows + i]: column order for every shape
    local m = filled(a, ncols, 0)
    for i = 1, a do
      for j = 1, ncols do m[i][j] = c[(j - 1) * a + i] or 0 end
    end
    return m
  end
  return filled(a, ncols, c or 0)
end

function Matrix.new4x4(data)
  if data == nil then return identity(4) end
  return Matrix.new(4, 4, data)
end
function Matrix.new3x3(data)
  if data == nil then return identity(3) end
  return Matrix.new(3, 3, data)
end

local function sameSize(m1, m2, what)
  check(isMatrix(m1) and isMatrix(m2), what .. ': both operands must be matrices')
  check(rows(m1) == rows(m2) and cols(m1) == cols(m2), what .. ': matrix sizes differ')
end

function Matrix.add(m1, m2)
  sameSize(m1, m2, 'Matrix.add')
  local r = {}
  for i = 1, rows(m1) do
    local a, b, row = m1[i], m2[i], {}
    for j = 1, #a do row[j] = a[j] + b[j] end
    r[i] = row
  end
  return wrap(r)
end

function Matrix.sub(m1, m2)
  sameSize(m1, m2, 'Matrix.sub')
  local r = {}
  for i = 1, rows(m1) do
    local a, b, row = m1[i], m2[i], {}
    for j = 1, #a do row[j] = a[j] - b[j] end
    r[i] = row
  end
  return wrap(r)
end

function Matrix.mul(m1, m2)
  check(isMatrix(m1) and isMatrix(m2), 'Matrix.mul: both operands must be matrices')
  check(cols(m1) == rows(m2), 'Matrix.mul: columns of the first differ from rows of the second')
  local n, p = cols(m1), cols(m2)
  local r = {}
  for i = 1, rows(m1) do
    local a, row = m1[i], {}
    for j = 1, p do
      local s = 0
      for k = 1, n do s = s + a[k] * m2[k][j] end
      row[j] = s
    end
    r[i] = row
  end
  return wrap(r)
end

function Matrix.mulnum(m, n)
  local r = {}
  for i = 1, rows(m) do
    local a, row = m[i], {}
    for j = 1, #a do row[j] = a[j] * n end
    r[i] = row
  end
  return wrap(r)
end

function Matrix.divnum(m, n)
  local r = {}
  for i = 1, rows(m) do
    local a, row = m[i], {}
    for j = 1, #a do row[j] = a[j] / n end
    r[i] = row
  end
  return wrap(r)
end

function Matrix.mulVec3(m, v)
  local Vector3 = require('engine/math/vector3')
  local x, y, z = v.x, v.y, v.z
  return Vector3.new(m[1][1] * x + m[1][2] * y + m[1][3] * z,
                     m[2][1] * x + m[2][2] * y + m[2][3] * z,
                     m[3][1] * x + m[3][2] * y + m[3][3] * z)
end

function Matrix.mulVec4(m, v)
  local Vector4 = require('engine/math/vector4')
  local x, y, z, w = v.x, v.y, v.z, v.w
  local r = {}
  for i = 1, 4 do r[i] = m[i][1] * x + m[i][2] * y + m[i][3] * z + m[i][4] * w end
  return Vector4.new(r[1], r[2], r[3], r[4])
end

function Matrix.copy(m)
  local r = {}
  for i = 1, rows(m) do
    local a, row = m[i], {}
    for j = 1, #a do row[j] = copyElement(a[j]) end
    r[i] = row
  end
  return wrap(r)
end

-- Gauss-Jordan elimination in place: true when every row got a pivot.
function Matrix.dogauss(m)
  local nr, nc = rows(m), cols(m)
  local n = nr < nc and nr or nc
  for j = 1, n do
    local best, bestAbs = j, absval(m[j][j])
    for i = j + 1, nr do
      local a = absval(m[i][j])
      if a > bestAbs then best, bestAbs = i, a end
    end
    if bestAbs == 0 then return false end
    m[j], m[best] = m[best], m[j]
    local prow = m[j]
    local pivot = prow[j]
    for k = j, nc do prow[k] = prow[k] / pivot end
    for i = 1, nr do
      if i ~= j then
        local row = m[i]
        local f = row[j]
        if not iszero(f) then
          for k = j, nc do row[k] = row[k] - f * prow[k] end
        end
      end
    end
  end
  return true
end

function Matrix.det(m)
  local n = rows(m)
  check(n == cols(m), 'Matrix.det: matrix is not square')
  local a = Matrix.copy(m)
  local d = 1
  for j = 1, n do
    local best, bestAbs = j, absval(a[j][j])
    for i = j + 1, n do
      local v = absval(a[i][j])
      if v > bestAbs then best, bestAbs = i, v end
    end
    if bestAbs == 0 then return 0 end
    if best ~= j then a[j], a[best] = a[best], a[j]; d = -d end
    local prow = a[j]
    local pivot = prow[j]
    d = d * pivot
    for i = j + 1, n do
      local row = a[i]
      local f = row[j] / pivot
      for k = j, n do row[k] = row[k] - f * prow[k] end
    end
  end
  return d
end

function Matrix.concath(m1, m2)
  check(rows(m1) == rows(m2), 'Matrix.concath: row counts differ')
  local r = {}
  for i = 1, rows(m1) do
    local row, a, b = {}, m1[i], m2[i]
    for j = 1, #a do row[j] = copyElement(a[j]) end
    for j = 1, #b do row[#a + j] = copyElement(b[j]) end
    r[i] = row
  end
  return wrap(r)
end

function Matrix.concatv(m1, m2)
  check(cols(m1) == cols(m2), 'Matrix.concatv: column counts differ')
  local r = Matrix.copy(m1)
  for i = 1, rows(m2) do
    local row = {}
    for j, v in ipairs(m2[i]) do row[j] = copyElement(v) end
    r[#r + 1] = row
  end
  return r
end

function Matrix.subm(m, i1, j1, i2, j2)
  local r = {}
  for i = i1, i2 do
    local row = {}
    for j = j1, j2 do row[#row + 1] = copyElement(m[i][j]) end
    r[#r + 1] = row
  end
  return wrap(r)
end

-- Inverse, or nil when the matrix is singular.
function Matrix.invert(m)
  local n = rows(m)
  check(n == cols(m), 'Matrix.invert: matrix is not square')
  local aug = Matrix.concath(m, identity(n))
  if not Matrix.dogauss(aug) then return nil end
  return Matrix.subm(aug, 1, n + 1, n, 2 * n)
end

function Matrix.div(m1, m2)
  local inv = Matrix.invert(m2)
  if not inv then return nil end
  return Matrix.mul(m1, inv)
end

function Matrix.pow(m, n)
  check(type(n) == 'number' and (mtype(n) == 'integer' or n == floor(n)), 'exponent not an integer')
  check(rows(m) == cols(m), 'Matrix.pow: matrix is not square')
  n = floor(n)
  if n < 0 then
    m = Matrix.invert(m)
    if not m then return nil end
    n = -n
  end
  local result, base = identity(rows(m)), m
  while n > 0 do
    if n % 2 == 1 then result = Matrix.mul(result, base) end
    n = n // 2
    if n > 0 then base = Matrix.mul(base, base) end
  end
  return result
end

function Matrix.normf(m)
  local s = 0
  for i = 1, rows(m) do
    for _, v in ipairs(m[i]) do local a = absval(v); s = s + a * a end
  end
  return sqrt(s)
end

function Matrix.normmax(m)
  local best = 0
  for i = 1, rows(m) do
    for _, v in ipairs(m[i]) do local a = absval(v); if a > best then best = a end end
  end
  return best
end

-- Square root by the Denman-Beavers iteration: returns sqrt(m), its inverse and the last change.
function Matrix.sqrt(m, iters)
  check(rows(m) == cols(m), 'Matrix.sqrt: matrix is not square')
  local y, z = Matrix.copy(m), identity(rows(m))
  local change = math.huge
  for _ = 1, iters or 100 do
    local yi, zi = Matrix.invert(y), Matrix.invert(z)
    if not yi or not zi then return nil end
    local ny = Matrix.mulnum(Matrix.add(y, zi), 0.5)
    z = Matrix.mulnum(Matrix.add(z, yi), 0.5)
    change = Matrix.normmax(Matrix.sub(ny, y))
    y = ny
    if change < 1e-12 then break end
  end
  return y, z, change
end

-- p-th root by Newton's iteration from the identity: returns the root and the last change.
function Matrix.root(m, p, iters)
  check(rows(m) == cols(m), 'Matrix.root: matrix is not square')
  check(type(p) == 'number' and p >= 1 and p == floor(p), 'Matrix.root: root must be a positive whole number')
  local x = identity(rows(m))
  local change = math.huge
  for _ = 1, iters or 100 do
    local xp = Matrix.pow(x, 1 - p)
    if not xp then return nil end
    local nx = Matrix.mulnum(Matrix.add(Matrix.mulnum(x, p - 1), Matrix.mul(m, xp)), 1 / p)
    change = Matrix.normmax(Matrix.sub(nx, x))
    x = nx
    if change < 1e-12 then break end
  end
  return x, change
end

function Matrix.round(m, idp)
  local f = 10 ^ (idp or 0)
  for i = 1, rows(m) do
    local row = m[i]
    for j = 1, #row do
      local v = row[j]
      if type(v) == 'number' then
        row[j] = floor(v * f + 0.5) / f
        if not idp or idp <= 0 then row[j] = floor(row[j]) end
      elseif complex.type(v) then
        row[j] = complex.round(v, idp)
      end
    end
  end
  return m
end

function Matrix.random(m, start, stop, idp)
  start, stop = start or -10, stop or 10
  local f = 10 ^ (idp or 0)
  for i = 1, rows(m) do
    local row = m[i]
    for j = 1, #row do
      row[j] = math.random(floor(start * f), floor(stop * f)) / f
      if not idp or idp <= 0 then row[j] = floor(row[j]) end
    end
  end
  return m
end

function Matrix.type(m)
  for i = 1, rows(m) do
    for _, v in ipairs(m[i]) do
      if complex.type(v) then return 'complex' end
    end
  end
  return 'number'
end

function Matrix.transpose(m)
  local r = {}
  for j = 1, cols(m) do
    local row = {}
    for i = 1, rows(m) do row[i] = copyElement(m[i][j]) end
    r[j] = row
  end
  return wrap(r)
end

-- A quarter turn to the left (anticlockwise) and to the right.
function Matrix.rotl(m)
  local nr, nc = rows(m), cols(m)
  local r = {}
  for i = 1, nc do
    local row = {}
    for j = 1, nr do row[j] = copyElement(m[j][nc - i + 1]) end
    r[i] = row
  end
  return wrap(r)
end
function Matrix.rotr(m)
  local nr, nc = rows(m), cols(m)
  local r = {}
  for i = 1, nc do
    local row = {}
    for j = 1, nr do row[j] = copyElement(m[nr - j + 1][i]) end
    r[i] = row
  end
  return wrap(r)
end

local function elementText(v, fmt)
  if type(v) == 'table' and complex.type(v) then return complex.tostring(v, fmt) end
  if fmt and type(v) == 'number' then return format(fmt, v) end
  return tostring(v)
end

function Matrix.tostring(m, fmt)
  local lines = {}
  for i = 1, rows(m) do
    local parts = {}
    for j, v in ipairs(m[i]) do parts[j] = elementText(v, fmt) end
    lines[i] = table.concat(parts, '\t')
  end
  return table.concat(lines, '\n')
end

function Matrix.print(m, fmt) print(Matrix.tostring(m, fmt)) end

function Matrix.latex(m, align)
  align = align or 'c'
  local lines = {}
  for i = 1, rows(m) do
    local parts = {}
    for j, v in ipairs(m[i]) do parts[j] = elementText(v) end
    lines[i] = '\t' .. table.concat(parts, ' & ') .. ' \\\\'
  end
  return '$\\left( \\begin{array}{' .. string.rep(align, cols(m)) .. '}\n' ..
         table.concat(lines, '\n') .. '\n\\end{array} \\right)$'
end

function Matrix.rows(m) return rows(m) end
function Matrix.columns(m) return cols(m) end
function Matrix.size(m) return rows(m), cols(m) end

function Matrix.getelement(m, i, j)
  local row = m[i]
  return row and row[j]
end

function Matrix.setelement(m, i, j, v)
  local row = m[i]
  if row and j >= 1 and j <= #row then row[j] = v; return true end
  return nil
end

-- for i, j, value in m:ipairs()
function Matrix.ipairs(m)
  local i, j = 1, 0
  local nr, nc = rows(m), cols(m)
  return function()
    j = j + 1
    if j > nc then i, j = i + 1, 1 end
    if i > nr then return nil end
    return i, j, m[i][j]
  end
end

-- Dot product, cross product and length of column vectors (n x 1).
function Matrix.scalar(m1, m2)
  local s = 0
  for i = 1, rows(m1) do s = s + m1[i][1] * m2[i][1] end
  return s
end

function Matrix.cross(m1, m2)
  check(rows(m1) == 3 and rows(m2) == 3, 'Matrix.cross: needs two 3x1 matrices')
  local a1, a2, a3 = m1[1][1], m1[2][1], m1[3][1]
  local b1, b2, b3 = m2[1][1], m2[2][1], m2[3][1]
  return wrap({{a2 * b3 - a3 * b2}, {a3 * b1 - a1 * b3}, {a1 * b2 - a2 * b1}})
end

function Matrix.len(m) return sqrt(Matrix.scalar(m, m)) end

function Matrix.replace(m, func, ...)
  for i = 1, rows(m) do
    local row = m[i]
    for j = 1, #row do row[j] = func(row[j], ...) end
  end
  return m
end

function Matrix.elementstostrings(m)
  local r = {}
  for i = 1, rows(m) do
    local row = {}
    for j, v in ipairs(m[i]) do row[j] = elementText(v) end
    r[i] = row
  end
  return wrap(r)
end

-- Turns text elements back into numbers or complex numbers; unreadable text fails.
function Matrix.solve(m)
  local r = {}
  for i = 1, rows(m) do
    local row = {}
    for j, v in ipairs(m[i]) do
      if type(v) == 'string' then
        local n = tonumber(v) or complex.to(v)
        if n == nil then error("Matrix.solve: cannot read element '" .. v .. "'", 2) end
        if type(n) == 'table' and n[2] == 0 then n = n[1] end
        row[j] = n
      else
        row[j] = copyElement(v)
      end
    end
    r[i] = row
  end
  return wrap(r)
end

mt.__add = Matrix.add
mt.__sub = Matrix.sub
mt.__mul = function(a, b)
  if isMatrix(a) and isMatrix(b) then return Matrix.mul(a, b) end
  if isMatrix(a) then return Matrix.mulnum(a, b) end
  return Matrix.mulnum(b, a)
end
mt.__div = function(a, b)
  if isMatrix(b) then
    local r = Matrix.div(a, b)
    if not r then error('Matrix division: the divisor is singular', 2) end
    return r
  end
  return Matrix.divnum(a, b)
end
mt.__pow = function(a, n)
  local r = Matrix.pow(a, n)
  if not r then error('Matrix power: the matrix is singular', 2) end
  return r
end
mt.__unm = function(a) return Matrix.mulnum(a, -1) end
mt.__eq = function(a, b)
  if not (isMatrix(a) and isMatrix(b)) or rows(a) ~= rows(b) or cols(a) ~= cols(b) then return false end
  for i = 1, rows(a) do
    local ra, rb = a[i], b[i]
    for j = 1, #ra do if ra[j] ~= rb[j] then return false end end
  end
  return true
end
mt.__tostring = function(m) return Matrix.tostring(m) end

for k, f in pairs(Matrix) do if type(f) == 'function' and methods[k] == nil then methods[k] = f end end

return setmetatable(Matrix, {__call = function(_, ...) return Matrix.new(...) end})
