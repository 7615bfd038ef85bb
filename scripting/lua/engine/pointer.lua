-- The pointer's position and buttons, kept from pointer events, and the
-- pointer lock of the game view.

local internal = require("engine/_internal")

local pointer = {}

local state = { x = 0, y = 0, buttons = {} }

function pointer.getState()
  return state
end

function pointer.isButtonPressed(button)
  return state.buttons[button] == true
end

function pointer.getPosition()
  local Vector2 = require("engine/math/vector2")
  if type(Vector2) == "table" and type(Vector2.new) == "function" then
    return Vector2.new(state.x, state.y)
  end
  return { x = state.x, y = state.y }
end

function pointer.lock()
  return internal.sendMessage("pointer.lock", {})
end

function pointer.unlock()
  return internal.sendMessage("pointer.unlock", {})
end

function pointer.isLocked()
  return internal.sendMessage("pointer.isLocked", {}) == true
end

local function move(e)
  if type(e) ~= "table" then
    return
  end
  if type(e.x) == "number" then
    state.x = e.x
  end
  if type(e.y) == "number" then
    state.y = e.y
  end
end

function pointer._init()
  state = { x = 0, y = 0, buttons = {} }
  local events = require("engine/events")
  events._onInternal("pointerdown", function(e)
    move(e)
    if type(e) == "table" and e.button ~= nil then
      state.buttons[e.button] = true
    end
  end)
  events._onInternal("pointerup", function(e)
    move(e)
    if type(e) == "table" and e.button ~= nil then
      state.buttons[e.button] = nil
    end
  end)
  events._onInternal("pointermove", move)
end

return pointer
