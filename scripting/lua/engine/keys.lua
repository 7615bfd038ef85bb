-- Key codes and the pressed state of keys, kept from keydown and keyup.

local keys = {
  Backspace = "Backspace",
  Tab = "Tab",
  Enter = "Enter",
  ShiftLeft = "ShiftLeft",
  ShiftRight = "ShiftRight",
  ControlLeft = "ControlLeft",
  ControlRight = "ControlRight",
  AltLeft = "AltLeft",
  AltRight = "AltRight",
  Pause = "Pause",
  CapsLock = "CapsLock",
  Escape = "Escape",
  Space = "Space",
  PageUp = "PageUp",
  PageDown = "PageDown",
  End = "End",
  Home = "Home",
  ArrowLeft = "ArrowLeft",
  ArrowUp = "ArrowUp",
  ArrowRight = "ArrowRight",
  ArrowDown = "ArrowDown",
  PrintScreen = "PrintScreen",
  Insert = "Insert",
  Delete = "Delete",
  Digit0 = "Digit0",
  Digit1 = "Digit1",
  Digit2 = "Digit2",
  Digit3 = "Digit3",
  Digit4 = "Digit4",
  Digit5 = "Digit5",
  Digit6 = "Digit6",
  Digit7 = "Digit7",
  Digit8 = "Digit8",
  Digit9 = "Digit9",
  A = "KeyA",
  B = "KeyB",
  C = "KeyC",
  D = "KeyD",
  E = "KeyE",
  F = "KeyF",
  G = "KeyG",
  H = "KeyH",
  I = "KeyI",
  J = "KeyJ",
  K = "KeyK",
  L = "KeyL",
  M = "KeyM",
  N = "KeyN",
  O = "KeyO",
  P = "KeyP",
  Q = "KeyQ",
  R = "KeyR",
  S = "KeyS",
  T = "KeyT",
  U = "KeyU",
  V = "KeyV",
  W = "KeyW",
  X = "KeyX",
  Y = "KeyY",
  Z = "KeyZ",
  MetaLeft = "MetaLeft",
  MetaRight = "MetaRight",
  ContextMenu = "ContextMenu",
  F1 = "F1",
  F2 = "F2",
  F3 = "F3",
  F4 = "F4",
  F5 = "F5",
  F6 = "F6",
  F7 = "F7",
  F8 = "F8",
  F9 = "F9",
  F10 = "F10",
  F11 = "F11",
  F12 = "F12",
  F13 = "F13",
  F14 = "F14",
  F15 = "F15",
  F16 = "F16",
  F17 = "F17",
  F18 = "F18",
  F19 = "F19",
  F20 = "F20",
  F21 = "F21",
  F22 = "F22",
  F23 = "F23",
  F24 = "F24",
  NumLock = "NumLock",
  ScrollLock = "ScrollLock",
  Semicolon = "Semicolon",
  Equal = "Equal",
  Comma = "Comma",
  Minus = "Minus",
  Period = "Period",
  Slash = "Slash",
  Backquote = "Backquote",
  BracketLeft = "BracketLeft",
  Backslash = "Backslash",
  BracketRight = "BracketRight",
  Quote = "Quote",
  AltGraph = "AltGraph",
  Dead = "Dead",
  -- The window reports keypad keys by their DOM codes ("Numpad0").
  NumPad0 = "Numpad0",
  NumPad1 = "Numpad1",
  NumPad2 = "Numpad2",
  NumPad3 = "Numpad3",
  NumPad4 = "Numpad4",
  NumPad5 = "Numpad5",
  NumPad6 = "Numpad6",
  NumPad7 = "Numpad7",
  NumPad8 = "Numpad8",
  NumPad9 = "Numpad9",
  NumPadMultiply = "NumpadMultiply",
  NumPadAdd = "NumpadAdd",
  NumPadSubtract = "NumpadSubtract",
  NumPadDecimal = "NumpadDecimal",
  NumPadDivide = "NumpadDivide",
  NumPadEnter = "NumpadEnter",
  NumPadEqual = "NumpadEqual",
}

local pressed = {}

function keys.isPressed(code)
  return pressed[code] == true
end

function keys.areAllPressed(list)
  if type(list) ~= "table" then
    return false
  end
  for _, code in ipairs(list) do
    if pressed[code] ~= true then
      return false
    end
  end
  return true
end

function keys.isOnePressed(list)
  if type(list) ~= "table" then
    return false
  end
  for _, code in ipairs(list) do
    if pressed[code] == true then
      return true
    end
  end
  return false
end

function keys._init()
  pressed = {}
  local events = require("engine/events")
  events._onInternal("keydown", function(e)
    if type(e) == "table" and e.code ~= nil then
      pressed[e.code] = true
    end
  end)
  events._onInternal("keyup", function(e)
    if type(e) == "table" and e.code ~= nil then
      pressed[e.code] = nil
    end
  end)
end

return keys
