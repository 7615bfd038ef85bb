-- Item: an item of the game (material, mesh, texture ...) seen from Lua.
-- Members not starting with an underscore read and write its fields.
local Class = require("engine/class")
local Object = require("engine/object")
local util = require("engine/_sceneutil")

local send, check, cap = util.send, util.check, util.capitalize

local Item = Class.new(Object)
Item._type = "Item"
Item._isItem = true

local classes = { [Item] = true }

local function isInstance(v) return util.isItem(v) end
local function fallbackClass() return Item end
local function toObject(h) return util.toObject(h, fallbackClass) end
Item._toObject = toObject

function Item:__new(handle)
  check(type(handle) == "number", "handle must be a number")
  rawset(self, "_handle", handle)
end

local convert  -- defined with the field functions below

-- Member reads go straight to the engine (a class table has no _handle).
local byte = string.byte
function Item:__customIndex(key)
  local inherited = rawget(Object, key)
  if inherited ~= nil then return inherited end
  local handle = rawget(self, "_handle")
  if type(key) ~= "string" or byte(key, 1) == 95 or handle == nil then return nil end
  return convert(send("item.get", { handle = handle, name = cap(key) }))
end

function Item:__customNewIndex(key, value)
  if type(key) == "string" and key:sub(1, 1) ~= "_" and isInstance(self) then
    self:set(key, value)
  else
    rawset(self, key, value)
  end
end

local function msg(self, lib, func, payload)
  check(isInstance(self), "self is not an Item")
  payload = payload or {}
  payload.handle = rawget(self, "_handle")
  return send(lib .. "." .. func, payload)
end
Item._msg = msg

-- A class for one item type: `_type`, the flag `_is{Name}`, and
-- `{Class}.create(attributes)`.
function Item._defineType(name)
  local cls = Class.new(Item)
  cls._type = name
  cls["_is" .. name] = true
  classes[cls] = true
  cls.create = function(first, ...)
    local attributes = first
    if first == cls then attributes = ... end
    return Item.create(name, attributes)
  end
  return cls
end

local function staticArgs(first, ...)
  if type(first) == "table" and classes[first] then return ... end
  return first, ...
end

function Item.findByName(...)
  local name = staticArgs(...)
  return toObject(send("item.findByName", { name = name }))
end

function Item.findById(...)
  local id = staticArgs(...)
  return toObject(send("item.findById", { id = id }))
end

-- A promise of a new item made from the attributes, with no stored item behind it.
function Item.create(...)
  local typeName, attributes = staticArgs(...)
  check(type(typeName) == "string", "type must be a string")
  check(attributes == nil or type(attributes) == "table", "attributes must be a table")
  return util.promiseOf(send("item.create", { type = typeName, attributes = util.toWire(attributes or {}) }),
    fallbackClass)
end

function Item.createMaterial(...)
  local attributes = staticArgs(...)
  return Item.create("Material", attributes)
end

function Item:delete()
  msg(self, "item", "delete")
  rawset(self, "_handle", nil)
end

function Item:getId() return msg(self, "item", "getId") end
function Item:getName() return msg(self, "item", "getName") end
function Item:getType() return msg(self, "item", "getType") end

-- A link not loaded yet comes as a promise: it is awaited.
convert = function(answer)
  answer = util.settled(answer)
  if type(answer) ~= "table" then return nil end
  if (answer.type == "Float" or answer.type == "Integer") and type(answer.value) == "number" then
    return answer.value
  end
  if answer.type == "Item" then return toObject(answer.value) end
  return util.tools().toType(answer.value, answer.type)
end

function Item:get(name)
  check(isInstance(self), "self is not an Item")
  if name == nil then return self end
  check(type(name) == "string", "name must be a string")
  return convert(msg(self, "item", "get", { name = cap(name) }))
end
Item.getFieldValue = Item.get

function Item:set(name, value)
  check(type(name) == "string", "name must be a string")
  msg(self, "item", "set", { name = cap(name), value = util.toWire(value) })
end
Item.setFieldValue = Item.set

function Item:setFieldNumberValue(name, n)
  check(type(n) == "number", "value must be a number")
  self:set(name, n)
end
function Item:setFieldBooleanValue(name, v) self:set(name, v and true or false) end
function Item:setFieldColorValue(name, c)
  check(util.isColor(c), "value is not a Color")
  self:set(name, c)
end
function Item:setFieldEnumValue(name, v) self:set(name, v) end

function Item:getLinkItem(name)
  check(type(name) == "string", "name must be a string")
  return toObject(util.settled(msg(self, "item", "getLinkItem", { name = cap(name) })))
end

function Item:setLinkItem(name, item)
  check(type(name) == "string", "name must be a string")
  check(item == nil or isInstance(item), "item has to be an object of Item class or nil!")
  msg(self, "item", "setLinkItem", { name = cap(name), item = util.handleOf(item) })
end

-- Kept visible to scripts: older scripts call it.
capitalizeFirstLetter = cap

return Item
