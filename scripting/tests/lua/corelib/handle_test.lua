-- Handles into objects, and the Object base class.
local t = require("testlib")
local test, eq, raises = t.test, t.eq, t.raises
local Class = require("engine/class")
local Object = require("engine/object")
local handle = require("engine/handle")

test("createObject builds the class named by basetype and type", function()
  local Widget = Class.new(Object)
  function Widget:__new(id, nodeId)
    Object.__new(self, id)
    self.nodeIdSeen = nodeId
  end
  package.loaded["engine/testthings/widget"] = Widget
  package.loaded["engine/testthings/nonew"] = { something = true }
  local h = { _isHandle = true, id = 7, type = "widget", basetype = "testthing", nodeId = "n7" }
  local a, b = handle.createObject(h), handle.createObject(h)
  eq(a._handle, 7) eq(a.nodeIdSeen, "n7") eq(a:getClass(), Widget)
  -- each call makes a new object for the same engine object
  eq(rawequal(a, b), false)
  eq(Object.equals(a, b), true)
  eq(handle.createObject(nil), nil)
  raises(function() handle.createObject({ id = 7 }) end, "handle.createObject(): Not a valid handle!")
  raises(function() handle.createObject(7) end, "handle.createObject(): Not a valid handle!")
  raises(function() handle.createObject({ _isHandle = true, id = 1, type = "nothing", basetype = "testthing" }) end,
    "handle.createObject(): Type not found!")
  raises(function() handle.createObject({ _isHandle = true, id = 1, type = "../class", basetype = "testthing" }) end,
    "handle.createObject(): Type not found!")
  raises(function() handle.createObject({ _isHandle = true, id = 1, type = "nonew", basetype = "testthing" }) end,
    "handle.createObject(): Type found but fromHandle function is missing!")
  package.loaded["engine/testthings/widget"] = nil
  package.loaded["engine/testthings/nonew"] = nil
end)

test("Object: a number handle; equals compares handles", function()
  local o = Object.new(3)
  eq(o._handle, 3) eq(o._isObject, true) eq(o._type, "Object")
  raises(function() Object.new("3") end, "handle must be a number")
  eq(Object.equals(nil, nil), true)
  eq(Object.equals(o, nil), false)
  eq(Object.equals(nil, o), false)
  eq(Object.equals(o, Object.new(3)), true)
  eq(Object.equals(o, Object.new(4)), false)
end)
