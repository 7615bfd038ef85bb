-- SgScriptedMesh: a mesh whose vertex data scripts write, directly with
-- setAttributeData or through a local vertex buffer.
local SceneObject = require("engine/sceneobject")
local util = require("engine/_sceneutil")
local _internal = require("engine/_internal")

local SgScriptedMesh = SceneObject._defineType("SgScriptedMesh", "sgscriptedmesh", {
  receiveShadow = false, castShadow = false, indexed = false, havePositions = true,
  haveNormals = false, haveColors = false, haveUVs = false,
})

local attributeTypes = { position = true, color = true, normal = true, uv = true }

-- The numbers go in a float buffer next to {type, offset}.
function SgScriptedMesh:setAttributeData(attrType, data, offset)
  util.check(attributeTypes[attrType] == true, "type must be one of position, color, normal, uv")
  util.check(type(data) == "table", "data must be a list of numbers")
  local buffer = _internal.createFloatArrayBuffer(data)
  local ok, err = pcall(self._send, self, "setAttributeData", { type = attrType, offset = offset or 0 }, buffer)
  _internal.freeBuffer(buffer)
  if not ok then error(err, 2) end
end

-- _send with a buffer: the class's helper takes only a payload.
function SgScriptedMesh:_send(func, payload, buffer)
  util.check(util.isSceneObject(self) and self._isSgScriptedMesh == true, "self is not a SgScriptedMesh")
  payload = payload or {}
  payload.obj = rawget(self, "_handle")
  return util.send("sgscriptedmesh." .. func, payload, buffer and { buffer } or nil)
end

function SgScriptedMesh:setPositions(data, offset) self:setAttributeData("position", data, offset) end
function SgScriptedMesh:setColors(data, offset) self:setAttributeData("color", data, offset) end
function SgScriptedMesh:setNormals(data, offset) self:setAttributeData("normal", data, offset) end
function SgScriptedMesh:setUvs(data, offset) self:setAttributeData("uv", data, offset) end

function SgScriptedMesh:computeBoundingBox() self:_send("computeBoundingBox") end
function SgScriptedMesh:computeBoundingSphere() self:_send("computeBoundingSphere") end
function SgScriptedMesh:computeTangents() self:_send("computeTangents") end
function SgScriptedMesh:computeVertexNormals() self:_send("computeVertexNormals") end

-- ---- local vertex buffer

local parts = {
  { key = "_positions", field = "HavePositions", size = 3, attr = "position", arg = 1 },
  { key = "_uvs", field = "HaveUVs", size = 2, attr = "uv", arg = 2 },
  { key = "_colors", field = "HaveColors", size = 3, attr = "color", arg = 3 },
  { key = "_normals", field = "HaveNormals", size = 3, attr = "normal", arg = 4 },
}

function SgScriptedMesh:alloc(n)
  util.check(type(n) == "number" and n >= 0, "n must be a number")
  for _, p in ipairs(parts) do
    if self:get(p.field) == true then
      local a = {}
      for i = 1, n * p.size do a[i] = 0 end
      rawset(self, p.key, a)
    else
      rawset(self, p.key, nil)
    end
  end
  rawset(self, "_vertexCount", n)
  rawset(self, "_cursor", 1)
end

function SgScriptedMesh:setVertex(i, pos, uv, col, normal)
  util.check(type(i) == "number", "i must be a number")
  local values = { pos, uv, col, normal }
  for _, p in ipairs(parts) do
    local arr, v = rawget(self, p.key), values[p.arg]
    if arr and type(v) == "table" then
      local base = (i - 1) * p.size
      for k = 1, p.size do arr[base + k] = v[k] or 0 end
    end
  end
  return i + 1
end

function SgScriptedMesh:addVertex(pos, uv, col, normal)
  rawset(self, "_cursor", self:setVertex(rawget(self, "_cursor") or 1, pos, uv, col, normal))
end

function SgScriptedMesh:rewind() rawset(self, "_cursor", 1) end
function SgScriptedMesh:setOffset(i) rawset(self, "_cursor", i) end

function SgScriptedMesh:update(computeBounds)
  for _, p in ipairs(parts) do
    local arr = rawget(self, p.key)
    if arr then self:setAttributeData(p.attr, arr, 0) end
  end
  if computeBounds then
    self:computeBoundingBox()
    self:computeBoundingSphere()
  end
end

function SgScriptedMesh:free()
  for _, p in ipairs(parts) do rawset(self, p.key, nil) end
  rawset(self, "_vertexCount", nil)
  rawset(self, "_cursor", 1)
end

return SgScriptedMesh
