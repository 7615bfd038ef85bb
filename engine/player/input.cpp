#include "engine/player/input.hpp"

#include <algorithm>
#include <array>

namespace q::engine {

namespace {

constexpr std::array<std::string_view, 14> kTypes = {
    "pointerdown", "pointerup", "pointermove", "pointerclick", "pointerdoubleclick", "wheel",     "pointerout",
    "pointerleave", "keydown",  "keyup",       "touchstart",   "touchmove",          "touchend", "touchcancel"};

double num(const Json& j, const char* key, double def = 0) {
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<double>() : def;
}
bool flag(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}
std::string text(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Json touchJson(const Touch& t, double ox, double oy) {
  Json j = Json::object();
  j["identifier"] = t.identifier;
  j["x"] = t.x - ox;
  j["y"] = t.y - oy;
  j["radiusX"] = t.radiusX;
  j["radiusY"] = t.radiusY;
  j["rotationAngle"] = t.rotationAngle;
  j["force"] = t.force;
  return j;
}

std::vector<Touch> touchesFrom(const Json& j, const char* key) {
  std::vector<Touch> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& t : *it) {
    if (!t.is_object()) continue;
    out.push_back(Touch{num(t, "identifier"), num(t, "x"), num(t, "y"), num(t, "radiusX"), num(t, "radiusY"),
                        num(t, "rotationAngle"), num(t, "force")});
  }
  return out;
}

}  // namespace

bool InputEvent::isPointer() const { return type.rfind("pointer", 0) == 0 || type == "wheel"; }

Json InputEvent::toScriptEvent(double ox, double oy) const {
  Json j = Json::object();
  j["type"] = type;
  if (type == "pointerdown" || type == "pointerup" || type == "pointerclick" || type == "pointerdoubleclick") {
    j["x"] = x - ox;
    j["y"] = y - oy;
    j["button"] = button;
  } else if (type == "pointermove") {
    j["x"] = x - ox;
    j["y"] = y - oy;
    j["movementX"] = movementX;
    j["movementY"] = movementY;
  } else if (type == "wheel") {
    j["deltaX"] = deltaX;
    j["deltaY"] = deltaY;
    j["deltaZ"] = deltaZ;
    j["deltaMode"] = deltaMode;
  } else if (type == "pointerout" || type == "pointerleave") {
    j["x"] = x - ox;
    j["y"] = y - oy;
  } else if (isKey()) {
    j["altKey"] = altKey;
    j["code"] = code;
    j["ctrlKey"] = ctrlKey;
    j["isComposing"] = isComposing;
    j["key"] = key;
    j["location"] = location;
    j["metaKey"] = metaKey;
    j["repeat"] = repeat;
    j["shiftKey"] = shiftKey;
  } else if (isTouch()) {
    j["altKey"] = altKey;
    j["metaKey"] = metaKey;
    j["shiftKey"] = shiftKey;
    j["ctrlKey"] = ctrlKey;
    Json all = Json::array(), changed = Json::array();
    for (const auto& t : touches) all.push_back(touchJson(t, ox, oy));
    for (const auto& t : changedTouches) changed.push_back(touchJson(t, ox, oy));
    j["touches"] = std::move(all);
    j["changedTouches"] = std::move(changed);
  }
  return j;
}

Json InputEvent::toJson() const {
  Json j = toScriptEvent();
  // The full record keeps what the script form leaves out.
  j["x"] = x;
  j["y"] = y;
  j["buttons"] = buttons;
  if (!j.contains("button")) j["button"] = button;
  return j;
}

std::optional<InputEvent> InputEvent::fromJson(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  InputEvent e;
  e.type = text(j, "type");
  if (std::find(kTypes.begin(), kTypes.end(), e.type) == kTypes.end()) return std::nullopt;
  e.x = num(j, "x");
  e.y = num(j, "y");
  e.movementX = num(j, "movementX");
  e.movementY = num(j, "movementY");
  e.button = static_cast<int>(num(j, "button"));
  e.buttons = static_cast<int>(num(j, "buttons"));
  e.deltaX = num(j, "deltaX");
  e.deltaY = num(j, "deltaY");
  e.deltaZ = num(j, "deltaZ");
  e.deltaMode = static_cast<int>(num(j, "deltaMode"));
  e.key = text(j, "key");
  e.code = text(j, "code");
  e.location = static_cast<int>(num(j, "location"));
  e.repeat = flag(j, "repeat");
  e.isComposing = flag(j, "isComposing");
  e.altKey = flag(j, "altKey");
  e.ctrlKey = flag(j, "ctrlKey");
  e.metaKey = flag(j, "metaKey");
  e.shiftKey = flag(j, "shiftKey");
  e.touches = touchesFrom(j, "touches");
  e.changedTouches = touchesFrom(j, "changedTouches");
  return e;
}

}  // namespace q::engine
