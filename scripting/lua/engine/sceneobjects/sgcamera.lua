-- SgCamera: a camera node; the view can be handed to it.
local SceneObject = require("engine/sceneobject")
local util = require("engine/_sceneutil")

local SgCamera = SceneObject._defineType("SgCamera", "sgcamera", {
  layers = { 1 }, type = "Perspective", fieldOfView = 60, left = -1, right = 1, top = -1, bottom = 1,
  nearPlane = 0.1, farPlane = 1000, mode = "Free", lookAt = { x = 0, y = 0, z = 0 }, upVector = { x = 0, y = 1, z = 0 },
})

SgCamera.Projection = { Perspective = "Perspective", Orthographic = "Orthographic" }
SgCamera.CameraMode = { Free = "Free", LookAt = "Look at" }

local function point(x, y, z)
  local v = util.vec3Args(x, y, z)
  util.check(v ~= nil, "point must be three numbers or a Vector3")
  return v
end

function SgCamera:setDefault() self:_send("setDefault") end
function SgCamera:activate() self:_send("activate") end
function SgCamera:lookAt(x, y, z) self:_send("lookAt", point(x, y, z)) end
function SgCamera:setUpVector(x, y, z) self:_send("setUpVector", point(x, y, z)) end

local function matrix(elements)
  if type(elements) ~= "table" or #elements ~= 16 then return nil end
  return util.Matrix().new4x4(elements)
end
function SgCamera:getViewMatrix() return matrix(self:_send("getViewMatrix")) end
function SgCamera:getProjectionMatrix() return matrix(self:_send("getProjectionMatrix")) end

function SgCamera:projectPointToNDC(x, y, z)
  return util.toVector2(self:_send("projectPointToNDC", point(x, y, z)))
end

function SgCamera:projectPointToScreen(x, y, z)
  return util.toVector2(self:_send("projectPointToScreen", point(x, y, z)))
end

function SgCamera:screenPointToRay(x, y, width, height)
  util.check(type(x) == "number" and type(y) == "number", "x and y must be numbers")
  local r = self:_send("screenPointToRay", { x = x, y = y, width = width, height = height })
  if type(r) ~= "table" then return nil end
  return { origin = util.toVector3(r.origin), direction = util.toVector3(r.direction) }
end

return SgCamera
