-- Turns the handle records the engine sends ({_isHandle, id, type,
-- basetype, nodeId}) into Lua objects of the matching class.

local handle = {}

function handle.createObject(h)
  if h == nil then
    return nil
  end
  if type(h) ~= "table" or h._isHandle ~= true or type(h.type) ~= "string" or type(h.basetype) ~= "string" then
    error("handle.createObject(): Not a valid handle!", 2)
  end
  -- Type names come from the engine, but keep them to plain module names
  -- so that a forged record cannot require an arbitrary module.
  if not h.type:match("^[%w_]+$") or not h.basetype:match("^[%w_]+$") then
    error("handle.createObject(): Type not found!", 2)
  end
  local ok, cls = pcall(require, "engine/" .. h.basetype .. "s/" .. h.type)
  if not ok or type(cls) ~= "table" then
    error("handle.createObject(): Type not found!", 2)
  end
  if type(cls.new) ~= "function" then
    error("handle.createObject(): Type found but fromHandle function is missing!", 2)
  end
  return cls.new(h.id, h.nodeId)
end

-- Kept for callers that release handles; objects hold nothing to release.
function handle.invalidate(id) end

-- True for a handle record as the engine sends it.
function handle.isHandle(v)
  return type(v) == "table" and v._isHandle == true
end

return handle
