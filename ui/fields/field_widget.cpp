#include "ui/fields/field_widget.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "platform/model/item_repo.hpp"
#include "ui/fields/field_logic.hpp"
#include "ui/kit.hpp"
#include "ui/select_option.hpp"

namespace q::ui::fields {

using model::FieldInstance;
using model::FieldKind;

namespace {

FieldViewState& viewState(FieldContext& ctx) {
  static FieldViewState shared;
  return ctx.state ? *ctx.state : shared;
}

// Half-typed texts of the fields being edited, by id path and field id: the
// stored value changes only when the text is committed (Enter or losing
// focus). A draft whose widget was not drawn last frame is dropped, so a
// text left behind by a panel that went never lands in another field.
struct Draft {
  std::string text;
  int frame = 0;
};
std::map<std::string, Draft>& drafts() {
  static std::map<std::string, Draft> d;
  return d;
}

// The live draft under key, if any (stale ones dropped); marks it drawn.
std::string* draftFor(const std::string& key) {
  auto& d = drafts();
  auto it = d.find(key);
  if (it == d.end()) return nullptr;
  const int now = ImGui::GetFrameCount();
  if (it->second.frame < now - 1) {
    d.erase(it);
    return nullptr;
  }
  it->second.frame = now;
  return &it->second.text;
}

void setDraft(const std::string& key, std::string text) { drafts()[key] = {std::move(text), ImGui::GetFrameCount()}; }

// The right-button drag of a number field: where it started.
struct NumberDrag {
  std::string path;
  double startValue = 0;
  float startX = 0;
};
NumberDrag& numberDrag() {
  static NumberDrag d;
  return d;
}

bool editable(const FieldContext& ctx, const FieldInstance& f) {
  return ctx.allowEdit && ctx.repo && !(f.item && f.item->readOnly);
}

void emit(FieldContext& ctx, std::string_view event, Json payload) {
  if (ctx.emit) ctx.emit(event, payload);
}

void notify(FieldContext& ctx, std::string_view kind, const std::string& text) {
  if (ctx.notify) ctx.notify(kind, text);
}

std::string clipboardText(FieldContext& ctx) {
  if (ctx.getClipboard) return ctx.getClipboard();
  const char* t = ImGui::GetClipboardText();
  return t ? t : "";
}

void setClipboardText(FieldContext& ctx, const std::string& text) {
  if (ctx.setClipboard)
    ctx.setClipboard(text);
  else
    ImGui::SetClipboardText(text.c_str());
}

// Assigns through the repository (which records, dirties, hands undo on and
// announces); nothing when the value is equal.
bool write(FieldContext& ctx, FieldInstance& f, Json value) {
  if (!editable(ctx, f) || f.value == value) return false;
  viewState(ctx).errors.erase(f.idText());
  ctx.repo->setFieldValue(f, std::move(value));
  emit(ctx, "field:changed", {{"fieldId", f.idText()}});
  return true;
}

void showError(FieldContext& ctx, const std::string& key) {
  auto& errors = viewState(ctx).errors;
  auto it = errors.find(key);
  if (it != errors.end()) errorText("error", it->second);
}
void showError(FieldContext& ctx, const FieldInstance& f) { showError(ctx, f.idText()); }

void refuse(FieldContext& ctx, const std::string& key, std::string why) { viewState(ctx).errors[key] = std::move(why); }
void refuse(FieldContext& ctx, const FieldInstance& f, std::string why) { refuse(ctx, f.idText(), std::move(why)); }

// A text field committed on Enter or on losing focus. Returns the committed
// text, if any.
std::optional<std::string> committedText(std::string_view id, const std::string& shown, TextFieldOptions options,
                                         FieldContext* ctx = nullptr, const std::string* fieldId = nullptr) {
  const std::string key = idPath(id) + "#" + (fieldId ? *fieldId : std::string());
  const std::string* draft = draftFor(key);
  std::string buf = draft ? *draft : shown;
  // The field id joins the ImGui id (not the probe path): a text being typed
  // ends, uncommitted, when another field takes this place.
  if (fieldId) ImGui::PushID(fieldId->c_str());
  FieldResult r = textField(id, buf, options);
  if (fieldId) ImGui::PopID();
  if (r.changed) setDraft(key, buf);
  if (r.blurred && ctx && fieldId) emit(*ctx, "field:blur", {{"fieldId", *fieldId}});
  if (r.submitted || r.blurred) {
    auto it = drafts().find(key);
    if (it == drafts().end()) return std::nullopt;
    std::string text = std::move(it->second.text);
    drafts().erase(it);
    return text;
  }
  return std::nullopt;
}

// ---- numbers

// One number: the text, right-button drag, Alt + wheel, and the slider bar.
// Returns the new value when the user set one.
std::optional<double> numberInput(FieldContext& ctx, const std::string& fieldKey, std::string_view id,
                                  std::optional<double> value, const NumberModel& model, bool readOnly,
                                  std::string_view label = {}, float width = -1) {
  TextFieldOptions o;
  o.label = std::string(label);
  o.width = width;
  o.readOnly = readOnly;
  o.mixed = !value.has_value();
  const std::string shown = value ? model.format(*value) : std::string();
  std::optional<double> out;
  if (auto text = committedText(id, shown, o, &ctx, &fieldKey)) {
    std::string why;
    if (auto v = model.parse(*text, &why))
      out = *v;
    else if (!readOnly)
      refuse(ctx, fieldKey, why);
  }
  if (readOnly) return std::nullopt;
  const std::string path = idPath(id);
  const ImGuiIO& io = ImGui::GetIO();
  auto& drag = numberDrag();
  if (ImGui::IsItemHovered() && ImGui::IsMouseClicked(ImGuiMouseButton_Right)) {
    drag.path = path;
    drag.startValue = value.value_or(0);
    drag.startX = io.MousePos.x;
  }
  if (drag.path == path) {
    if (!io.MouseDown[ImGuiMouseButton_Right]) {
      drag.path.clear();
    } else {
      ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
      double v = model.dragged(drag.startValue, io.MousePos.x - drag.startX);
      if (!value || v != *value) out = v;
    }
  }
  if (ImGui::IsItemHovered() && io.KeyAlt && io.MouseWheel != 0)
    out = model.wheeled(value.value_or(0), double(io.MouseWheel) * 120.0);
  if (model.slider && model.min && model.max) {
    ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    const bool hot = ImGui::IsItemHovered() || drag.path == path;
    float frac = float(model.fraction(value.value_or(*model.min)));
    ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(a.x, b.y - 3), ImVec2(a.x + (b.x - a.x) * frac, b.y - 1),
                                              primaryColor(hot ? 1.0f : 0.6f));
  }
  return out;
}

bool numberField(FieldContext& ctx, FieldInstance& f) {
  const NumberModel model = NumberModel::of(*f.fieldSpec);
  std::optional<double> value;
  if (!ctx.isMixed && f.value.is_number()) value = f.value.get<double>();
  if (!ctx.isMixed && f.value.is_null()) value.reset();
  const bool ro = !editable(ctx, f);
  auto v = numberInput(ctx, f.idText(), "value", value, model, ro);
  bool wrote = false;
  if (v) wrote = model.integer ? write(ctx, f, Json(static_cast<std::int64_t>(*v))) : write(ctx, f, Json(*v));
  showError(ctx, f);
  return wrote;
}

// ---- vectors, rotations, transforms

const std::vector<std::string> kXY{"x", "y"}, kXYZ{"x", "y", "z"}, kXYZW{"x", "y", "z", "w"};

// The components of a vector value, each its own number field. With a lock,
// writing one sets all. Returns the new vector when one was written.
std::optional<Json> vectorInputs(FieldContext& ctx, const FieldInstance& f, const Json& value,
                                 const std::vector<std::string>& keys, const std::vector<std::string>& labels,
                                 std::string_view idPrefix, bool lock, int decimals) {
  NumberModel model;
  model.step = 0.01;
  const bool ro = !editable(ctx, f);
  std::optional<Json> out;
  const float gap = ImGui::GetStyle().ItemSpacing.x;
  const float w = (ImGui::GetContentRegionAvail().x - gap * float(keys.size() - 1)) / float(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) ImGui::SameLine();
    ImGui::BeginGroup();
    // A null component shows as mixed; the others keep their values.
    std::optional<double> c = component(value, keys[i]);
    if (c && decimals >= 0) c = std::round(*c * std::pow(10.0, decimals)) / std::pow(10.0, decimals);
    auto v = numberInput(ctx, f.idText(), std::string(idPrefix) + keys[i], c, model, ro, labels[i], w);
    ImGui::EndGroup();
    if (v) out = withComponent(value, keys, i, *v, lock);
  }
  return out;
}

bool vectorField(FieldContext& ctx, FieldInstance& f, const std::vector<std::string>& keys) {
  static const std::vector<std::string> labels{"X", "Y", "Z", "W"};
  std::vector<std::string> l(labels.begin(), labels.begin() + std::ptrdiff_t(keys.size()));
  auto v = vectorInputs(ctx, f, f.value, keys, l, "", false, keys.size() == 3 ? 3 : -1);
  bool wrote = v && write(ctx, f, *v);
  showError(ctx, f);
  return wrote;
}

// Rotation editors: the quaternion as whole-degree Euler angles.
std::optional<Json> rotationInputs(FieldContext& ctx, const FieldInstance& f, const Json& q,
                                   const std::vector<std::string>& labels, std::string_view prefix) {
  NumberModel model;
  model.integer = true;
  model.step = 1;
  auto angles = ctx.isMixed ? std::nullopt : eulerDegrees(q);
  const bool ro = !editable(ctx, f);
  const float gap = ImGui::GetStyle().ItemSpacing.x;
  const float w = (ImGui::GetContentRegionAvail().x - gap * 2) / 3;
  std::optional<Json> out;
  for (std::size_t i = 0; i < 3; ++i) {
    if (i) ImGui::SameLine();
    ImGui::BeginGroup();
    std::optional<double> a = angles ? std::optional<double>((*angles)[i]) : std::nullopt;
    auto v = numberInput(ctx, f.idText(), std::string(prefix) + kXYZ[i], a, model, ro, labels[i], w);
    ImGui::EndGroup();
    if (v) {
      std::array<double, 3> e = angles.value_or(std::array<double, 3>{0, 0, 0});
      e[i] = *v;
      out = quaternionFromDegrees(e[0], e[1], e[2]);
    }
  }
  return out;
}

bool transformField(FieldContext& ctx, FieldInstance& f) {
  auto& st = viewState(ctx);
  const std::string key = f.idText();
  bool& open = st.expanded[key];
  std::string summary;
  for (auto& line : transformSummary(f.value)) summary += (summary.empty() ? "" : "\n") + line;
  if (summary.empty()) summary = "Identity";
  if (button("summary", (open ? "v " : "> ") + summary, {ButtonKind::Ghost, true, -1})) open = !open;
  if (!open || !f.value.is_object()) return false;
  const Json& v = f.value;
  const Json none;
  const Json& pos = v.contains("position") ? v["position"] : none;
  const Json& rot = v.contains("rotation") ? v["rotation"] : none;
  const Json& scale = v.contains("scale") ? v["scale"] : none;
  std::optional<Json> out;
  if (auto p = vectorInputs(ctx, f, pos, kXYZ, {"Position X", "Y", "Z"}, "position", false, 3)) {
    out = v;
    (*out)["position"] = *p;
  }
  if (auto r = rotationInputs(ctx, f, rot, {"Rotation X", "Y", "Z"}, "rotation")) {
    out = v;
    (*out)["rotation"] = *r;
  }
  const bool locked = !st.unlocked[key];
  if (auto s = vectorInputs(ctx, f, scale, kXYZ, {"Scale X", "Y", "Z"}, "scale", locked, 3)) {
    out = v;
    (*out)["scale"] = *s;
  }
  bool lockValue = locked;
  if (checkBox("lock", "Lock scale", lockValue, !editable(ctx, f))) st.unlocked[key] = !lockValue;
  if (editable(ctx, f)) {
    ImGui::SameLine();
    if (button("reset", "Reset")) out = identityTransform();
  }
  bool wrote = out && write(ctx, f, *out);
  showError(ctx, f);
  return wrote;
}

bool rotationOnlyField(FieldContext& ctx, FieldInstance& f) {
  auto r = rotationInputs(ctx, f, f.value, {"X", "Y", "Z"}, "");
  bool wrote = r && write(ctx, f, *r);
  showError(ctx, f);
  return wrote;
}

// ---- colours

bool colorField(FieldContext& ctx, FieldInstance& f) {
  Rgba c = colorFromValue(f.value);
  ImVec4 col(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, c.a / 255.0f);
  const bool ro = !editable(ctx, f);
  bool wrote = false;
  const bool clicked = ImGui::ColorButton("swatch", col, ImGuiColorEditFlags_AlphaPreviewHalf,
                                         ImVec2(ImGui::GetContentRegionAvail().x, ImGui::GetFrameHeight()));
  probeLastItem("swatch", "button", "", rgbaText(c), !ro);
  if (clicked && !ro) ImGui::OpenPopup("picker");
  if (ImGui::BeginPopup("picker")) {
    float rgba[4] = {col.x, col.y, col.z, col.w};
    if (ImGui::ColorPicker4("##pick", rgba, ImGuiColorEditFlags_AlphaBar | ImGuiColorEditFlags_NoInputs)) {
      Rgba n{int(std::lround(rgba[0] * 255)), int(std::lround(rgba[1] * 255)), int(std::lround(rgba[2] * 255)),
             int(std::lround(rgba[3] * 255))};
      if (n != c) wrote = write(ctx, f, colorToValue(n));
    }
    TextFieldOptions o;
    const std::string key = f.idText();
    if (auto text = committedText("rgba", rgbaText(c), o, nullptr, &key)) {
      std::string why;
      if (auto n = parseRgbaText(*text, &why)) {
        if (*n != c) wrote = write(ctx, f, colorToValue(*n));
      } else {
        refuse(ctx, f, why);
      }
    }
    showError(ctx, f);
    ImGui::EndPopup();
  } else {
    showError(ctx, f);
  }
  return wrote;
}

// ---- text, booleans, choices

bool stringField(FieldContext& ctx, FieldInstance& f, bool formula) {
  TextFieldOptions o;
  o.readOnly = !editable(ctx, f) || (formula && !ctx.allowEdit);
  o.mixed = ctx.isMixed;
  const std::string shown = ctx.isMixed ? "" : f.value.is_string() ? f.value.get<std::string>() : "";
  const std::string key = f.idText();
  if (auto text = committedText("value", shown, o, &ctx, &key)) return write(ctx, f, *text);
  return false;
}

bool textAreaField(FieldContext& ctx, FieldInstance& f) {
  const std::string key = idPath("value") + "#" + f.idText();
  const std::string* draft = draftFor(key);
  std::string buf = draft ? *draft : (f.value.is_string() ? f.value.get<std::string>() : "");
  TextAreaOptions o;
  o.readOnly = !editable(ctx, f);
  ImGui::PushID(f.idText().c_str());
  FieldResult r = textArea("value", buf, o);
  ImGui::PopID();
  if (r.changed) setDraft(key, buf);
  if (r.blurred) {
    auto it = drafts().find(key);
    if (it == drafts().end()) return false;
    std::string text = std::move(it->second.text);
    drafts().erase(it);
    return write(ctx, f, text);
  }
  return false;
}

bool booleanField(FieldContext& ctx, FieldInstance& f) {
  bool v = f.value.is_boolean() && f.value.get<bool>();
  if (ctx.isMixed) {
    std::optional<bool> none;
    if (checkBox("value", "", none, !editable(ctx, f)) && none) return write(ctx, f, *none);
    return false;
  }
  if (checkBox("value", "", v, !editable(ctx, f))) return write(ctx, f, v);
  return false;
}

bool booleanListField(FieldContext& ctx, FieldInstance& f) {
  std::size_t length = 0;
  const Json& len = f.fieldSpec->length;
  if (len.is_number() && len.get<double>() > 0) length = std::size_t(len.get<double>());
  bool wrote = false;
  if (auto fixed = normalizedBoolList(f.value, length); fixed && ctx.repo) {
    // A list of the wrong shape is repaired once, as a change.
    ctx.repo->setFieldValue(f, *fixed);
    wrote = true;
  }
  if (!f.value.is_array()) return wrote;
  for (std::size_t i = 0; i < f.value.size(); ++i) {
    if (i) ImGui::SameLine();
    bool v = f.value[i].is_boolean() && f.value[i].get<bool>();
    if (checkBox(std::to_string(i), "", v, !editable(ctx, f))) {
      Json next = f.value;
      next[i] = v;
      wrote = write(ctx, f, next) || wrote;
    }
  }
  return wrote;
}

std::vector<SelectOption> optionsOf(const FieldInstance& f) { return selectOptionsFromJson(f.currentOptions()); }

// The stored form of a chosen option: the option record's own value when it is not text.
Json optionValue(const FieldInstance& f, const std::string& chosen) {
  const Json& opts = f.currentOptions();
  if (opts.is_array())
    for (const Json& o : opts) {
      SelectOption so = selectOptionFromJson(o);
      if (so.value != chosen) continue;
      if (o.is_object()) {
        for (const char* k : {"value", "_id", "id"})
          if (o.contains(k) && !o[k].is_null()) return o[k];
      }
      return o;
    }
  return chosen;
}

std::string valueText(const Json& v) { return v.is_string() ? v.get<std::string>() : v.is_null() ? "" : v.dump(); }

// The first dragged entry of a payload; null when the data is not JSON.
Json firstDragged(const ImGuiPayload* p) {
  std::string_view text(static_cast<const char*>(p->Data), std::size_t(std::max(p->DataSize, 0)));
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  auto parsed = parseJson(text);
  if (!parsed) return nullptr;
  if (parsed->is_array()) return parsed->empty() ? Json() : (*parsed)[0];
  return *parsed;
}

bool isSceneNode(const Json& entry) { return jsonString(entry, "elementType") == "ScenegraphNode"; }

std::string draggedId(const Json& entry) {
  std::string id = jsonString(entry, "_id");
  return id.empty() ? jsonString(entry, "id") : id;
}

// A node id from a drop, or nullopt after saying why.
std::optional<std::string> droppedNode(FieldContext& ctx, const ImGuiPayload* p) {
  Json first = firstDragged(p);
  if (first.is_object() && isSceneNode(first) && !draggedId(first).empty()) return draggedId(first);
  notify(ctx, "error", "Invalid element type was dropped. Only scenegraph nodes supported");
  return std::nullopt;
}

bool enumField(FieldContext& ctx, FieldInstance& f) {
  auto options = optionsOf(f);
  std::string chosen = ctx.isMixed ? "" : valueText(f.value);
  SelectOptions so;
  so.readOnly = !editable(ctx, f);
  if (ctx.isMixed) so.placeholder = "Mixed";
  if (select("value", options, chosen, so)) return write(ctx, f, optionValue(f, chosen));
  return false;
}

bool multiEnumField(FieldContext& ctx, FieldInstance& f) {
  auto options = optionsOf(f);
  std::vector<std::string> chosen;
  if (f.value.is_array())
    for (const Json& v : f.value) chosen.push_back(valueText(v));
  SelectOptions so;
  so.readOnly = !editable(ctx, f);
  so.multiple = true;
  if (select("value", options, chosen, so)) {
    Json out = Json::array();
    for (auto& c : chosen) out.push_back(optionValue(f, c));
    return write(ctx, f, out);
  }
  return false;
}

bool tagsField(FieldContext& ctx, FieldInstance& f) {
  std::vector<std::string> tags;
  if (f.value.is_array())
    for (const Json& v : f.value)
      if (v.is_string()) tags.push_back(v.get<std::string>());
  ComboBoxOptions o;
  o.readOnly = !editable(ctx, f);
  if (comboBox("value", tags, o)) {
    Json out = Json::array();
    for (auto& t : tags) addTag(out, t);
    return write(ctx, f, out);
  }
  return false;
}

bool layersField(FieldContext& ctx, FieldInstance& f) {
  auto titles = layerOptionTitles(ctx.layerTitles);
  std::vector<SelectOption> options;
  for (std::size_t i = 0; i < titles.size(); ++i) options.push_back({std::to_string(i), titles[i], ""});
  std::vector<std::string> chosen;
  for (int l : layersFromValue(f.value)) chosen.push_back(std::to_string(l));
  SelectOptions so;
  so.multiple = true;
  so.readOnly = !editable(ctx, f);
  if (select("value", options, chosen, so)) {
    Json out = Json::array();
    for (auto& c : chosen) {
      int l = std::stoi(c);
      if (l >= 0 && l < kMaxLayers && std::find(out.begin(), out.end(), Json(l)) == out.end()) out.push_back(l);
    }
    return write(ctx, f, out);
  }
  return false;
}

bool layerMatrixField(FieldContext& ctx, FieldInstance& f) {
  const int n = matrixLayerCount(ctx.layerTitles);
  if (n == 0) return false;  // shown only when layer titles are known
  if (button("Edit Matrix", "Edit Matrix")) ImGui::OpenPopup("Edit matrix");
  bool wrote = false;
  if (ImGui::BeginPopupModal("Edit matrix", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
    PathScope dlg("Edit matrix");
    const bool ro = !editable(ctx, f);
    for (int r = 0; r < n; ++r) {
      ImGui::TextUnformatted(ctx.layerTitles[std::size_t(r)].c_str());
      for (int c = 0; c < n - r; ++c) {
        ImGui::SameLine(c == 0 ? 160.0f : 0.0f);
        bool on = matrixChecked(f.value, n, r, c);
        if (checkBox("cell " + std::to_string(r) + " " + std::to_string(c), "", on, ro))
          wrote = write(ctx, f, matrixToggled(f.value, n, r, c)) || wrote;
      }
    }
    if (button("close", "Close")) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
  }
  return wrote;
}

bool stringListField(FieldContext& ctx, FieldInstance& f) {
  if (!f.value.is_array()) return false;
  bool wrote = false;
  for (std::size_t i = 0; i < f.value.size(); ++i) {
    ImGui::AlignTextToFramePadding();
    ImGui::Text("%zu", i + 1);
    ImGui::SameLine(32);
    TextFieldOptions o;
    o.readOnly = !editable(ctx, f);
    const std::string key = f.idText();
    if (auto text = committedText(std::to_string(i + 1), valueText(f.value[i]), o, nullptr, &key)) {
      Json next = f.value;
      next[i] = *text;
      wrote = write(ctx, f, next) || wrote;
    }
  }
  return wrote;
}

bool animationsField(FieldContext& ctx, FieldInstance& f) {
  auto& st = viewState(ctx);
  bool& shown = st.showAnimations[f.idText()];
  const Json list = normalizedAnimations(f.value);
  if (button("toggle", shown ? "Hide animations" : "Show animations (" + std::to_string(list.size()) + ")"))
    shown = !shown;
  if (!shown) return false;
  if (list.empty()) {
    text("empty", "No animations", true);
    return false;
  }
  const bool ro = !editable(ctx, f);
  std::optional<Json> out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    PathScope entry(std::to_string(i));
    const Json& a = list[i];
    text("name", valueText(a["name"]));
    NumberModel weight;
    weight.min = 0;
    weight.max = 1;
    weight.slider = true;
    if (auto v = numberInput(ctx, f.idText(), "weight", a["weight"].is_number() ? std::optional<double>(a["weight"].get<double>())
                                                                         : std::nullopt,
                             weight, ro, "Weight")) {
      out = list;
      (*out)[i]["weight"] = *v;
    }
    NumberModel scale;
    if (auto v = numberInput(ctx, f.idText(), "timeScale",
                             a["timeScale"].is_number() ? std::optional<double>(a["timeScale"].get<double>())
                                                        : std::nullopt,
                             scale, ro, "Timescale")) {
      out = list;
      (*out)[i]["timeScale"] = *v;
    }
    bool clamp = a["clampWhenFinished"].get<bool>();
    if (checkBox("clamp", "Clamp", clamp, ro)) {
      out = list;
      (*out)[i]["clampWhenFinished"] = clamp;
    }
  }
  bool wrote = out && write(ctx, f, *out);
  showError(ctx, f);
  return wrote;
}

bool buttonField(FieldContext& ctx, FieldInstance& f) {
  if (button("Trigger", "Trigger", {ButtonKind::Flat, editable(ctx, f)})) return write(ctx, f, true);
  return false;
}

// ---- nodes and links

bool nodeField(FieldContext& ctx, FieldInstance& f) {
  std::string name;
  if (f.value.is_null() || (f.value.is_string() && f.value.get_ref<const std::string&>().empty()))
    name = "<empty>";
  else if (!ctx.nodeNameResolver)
    name = "<unknown node>";
  else
    name = ctx.nodeNameResolver(valueText(f.value));
  text("name", name);
  bool wrote = false;
  if (editable(ctx, f) && ImGui::BeginDragDropTarget()) {
    if (const ImGuiPayload* p = ImGui::AcceptDragDropPayload(kNodePayload))
      if (auto id = droppedNode(ctx, p)) wrote = write(ctx, f, *id);
    ImGui::EndDragDropTarget();
  }
  if (editable(ctx, f) && !f.value.is_null()) {
    ImGui::SameLine();
    if (button("Remove link", "Remove link")) wrote = write(ctx, f, nullptr) || wrote;
  }
  return wrote;
}

std::string linkedName(const FieldInstance& f) {
  if (f.linked) return f.linked->name;
  if (!f.value.is_string()) return "<empty>";
  const std::string& id = f.value.get_ref<const std::string&>();
  if (f.item)
    for (auto& l : f.item->links)
      if (l.to == id && l.item) return l.item->name;
  if (f.link.record.is_object()) {
    const Json& info = f.link.record.contains("itemInfo") ? f.link.record["itemInfo"] : Json();
    if (info.is_object() && info.contains("name") && info["name"].is_string()) return info["name"].get<std::string>();
  }
  return id;
}

// While items are dragged anywhere, a link glows green when the first one
// fits it and red when not.
void linkGlow(const FieldInstance& f) {
  const ImGuiPayload* p = ImGui::GetDragDropPayload();
  if (!p || !p->IsDataType(kItemPayload)) return;
  const Json first = firstDragged(p);
  if (first.is_object() && isSceneNode(first)) return;  // nodes are not items
  const bool fits = first.is_object() &&
                    !linkRefusal(f.fieldSpec->linkableTypes, jsonString(first, "type"), jsonString(first, "packageType"));
  ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  const ImU32 color = fits ? IM_COL32(60, 200, 90, 220) : negativeColor(0.85f);
  ImGui::GetWindowDrawList()->AddRect(ImVec2(a.x - 3, a.y - 2), ImVec2(b.x + 3, b.y + 2), color, 3, 0, 2);
  probeLastItem("glow", "glow", fits ? "fits" : "refused");
}

bool linkField(FieldContext& ctx, FieldInstance& f) {
  const bool ro = !editable(ctx, f);
  text("name", ctx.isMixed ? "Mixed" : linkedName(f));
  if (!ro) linkGlow(f);
  bool wrote = false;
  if (ImGui::IsItemHovered() && ImGui::IsMouseDoubleClicked(0) && ctx.allowJump && f.linked)
    emit(ctx, "item:jumpTo", {{"item", {{"_id", f.linked->id}, {"type", f.linked->type}}}, {"force", true}});
  if (!ro && ImGui::BeginDragDropTarget()) {
    // Items travel as {_id, type, packageType} JSON text.
    if (const ImGuiPayload* p = ImGui::AcceptDragDropPayload(kItemPayload)) {
      const Json first = firstDragged(p);
      if (!first.is_object() || isSceneNode(first)) {
        notify(ctx, "error", "Invalid drop data");
      } else {
        std::string id = draggedId(first), type = jsonString(first, "type");
        if (id.empty() || type.empty()) {
          notify(ctx, "error", "Invalid item was dropped. Id or type was empty");
        } else if (auto why = linkRefusal(f.fieldSpec->linkableTypes, type, jsonString(first, "packageType"))) {
          notify(ctx, "error", *why);
        } else if (auto* target = ctx.repo->getLoadedItem(id)) {
          viewState(ctx).errors.erase(f.idText());
          ctx.repo->setLinkValue(f, target);
          wrote = true;
        } else {
          wrote = write(ctx, f, id);
        }
      }
    }
    ImGui::EndDragDropTarget();
  }
  if (!ro && (!f.value.is_null() || ctx.isMixed)) {
    if (button("Remove link", "Remove link")) {
      ctx.repo->setLinkValue(f, nullptr);
      wrote = true;
    }
    ImGui::SameLine();
  }
  if (!ro && !ctx.projectFolderId.empty()) {
    if (button("Create a new item", "Create a new item"))
      emit(ctx, "linkfield:createitem",
           {{"linkableTypes", f.fieldSpec->linkableTypes}, {"fieldId", f.idText()}, {"folderId", ctx.projectFolderId}});
    ImGui::SameLine();
  }
  if (!ro) {
    if (button("Pick an item", "Pick an item"))
      emit(ctx, "linkfield:pickasset", {{"linkableTypes", f.fieldSpec->linkableTypes}, {"fieldId", f.idText()}});
    ImGui::SameLine();
  }
  if (ctx.allowJump && f.linked && !ctx.isMixed) {
    if (button("Jump to this item", "Jump to this item"))
      emit(ctx, "item:jumpTo", {{"item", {{"_id", f.linked->id}, {"type", f.linked->type}}}, {"force", true}});
  }
  ImGui::NewLine();
  showError(ctx, f);
  return wrote;
}

// ---- lists and groups

bool listField(FieldContext& ctx, FieldInstance& f) {
  bool wrote = false;
  const bool ro = !editable(ctx, f);
  std::shared_ptr<const model::TemplateEntry> templ;
  if (f.item) {
    auto templates = model::TemplateRegistry::global().getTemplates(f.item->templateType(), f.name());
    if (!templates.empty()) templ = templates.front();
  }
  const std::string title = templ ? templ->displayName : f.displayName();
  if (f.blocks.empty()) text("empty", "No entries", true);
  model::Block* removed = nullptr;
  for (std::size_t i = 0; i < f.blocks.size(); ++i) {
    model::Block& entry = *f.blocks[i];
    PathScope scope(std::to_string(i + 1));
    const std::string label = title + " " + std::to_string(i + 1);
    if (ImGui::CollapsingHeader((label + "###entry").c_str(), ImGuiTreeNodeFlags_DefaultOpen)) {
      probeLastItem("entry", "header", label);
      wrote = drawFields(ctx, entry.fields) || wrote;
      if (!ro && button("Remove", "Remove", {ButtonKind::Danger})) removed = &entry;
    }
  }
  if (removed) {
    ctx.repo->removeListEntry(*removed);
    wrote = true;
  }
  if (!ro) {
    if (button("new", "New " + title)) {
      if (!templ) {
        notify(ctx, "error", "No template is available to instantiate");
      } else {
        auto entry = ctx.repo->createNewListEntry(templ, f, f.item);
        ctx.repo->addListEntry(f, std::move(entry));
        wrote = true;
      }
    }
  }
  if (wrote) emit(ctx, "field:changed", {{"fieldId", f.idText()}});
  return wrote;
}

bool labelField(FieldContext&, FieldInstance& f) {
  std::string t;
  std::string type = f.fieldSpec->labelType.empty() ? "info" : f.fieldSpec->labelType;
  if (f.value.is_object()) {
    t = jsonString(f.value, "value");
    type = jsonString(f.value, "labelType", type);
  } else if (f.value.is_string()) {
    t = f.value.get<std::string>();
  } else {
    t = f.fieldSpec->text;
  }
  if (type == "error" || type == "warning")
    errorText("value", t);
  else
    text("value", t, true);
  return false;
}

void infoIcon(FieldContext& ctx, const FieldInstance& f) {
  ImGui::SameLine();
  ImGui::TextDisabled("(?)");
  if (ImGui::IsItemHovered()) {
    ImGui::BeginTooltip();
    for (auto& line : fieldInfoLines(f, ctx.inspectorRows)) ImGui::TextUnformatted(line.c_str());
    ImGui::EndTooltip();
    if (ctx.inspectorRows && ImGui::IsMouseDoubleClicked(0)) {
      const std::string n = scriptingName(f.name());
      setClipboardText(ctx, n);
      notify(ctx, "info", "Copied field name to clipboard");
    }
  }
}

bool spansRow(const FieldInstance& f) {
  auto k = f.type();
  return k == FieldKind::Tree || k == FieldKind::List || k == FieldKind::Separator || k == FieldKind::NodeGraph ||
         f.datatype() == "Script" || f.displayName().empty();
}

bool inTable = false;

bool separatorGroup(FieldContext& ctx, model::FieldGroup& group, FieldInstance& sep) {
  auto& st = viewState(ctx);
  const std::string key = sep.idText();
  auto it = st.collapsed.find(key);
  bool collapsed = it != st.collapsed.end() ? it->second : sep.fieldSpec->collapsed;
  const std::string title = sep.displayName().empty() ? "N/A" : sep.displayName();
  PathScope scope(title);
  ImGui::SetNextItemOpen(!collapsed);
  const bool open = ImGui::CollapsingHeader((title + "###group").c_str());
  probeLastItem("group", "header", title, open ? "open" : "collapsed");
  if (open == collapsed) st.collapsed[key] = !open;
  auto fields = separatorFields(group, sep);
  if (beginContextMenu("More")) {
    ImGui::TextDisabled("Actions");
    if (menuItem("Copy", "Copy")) {
      setClipboardText(ctx, copyGroup(fields).dump(2));
      notify(ctx, "info", "Copied to clipboard");
    }
    if (editable(ctx, sep) && menuItem("Paste", "Paste")) {
      if (auto err = pasteGroup(*ctx.repo, fields, clipboardText(ctx))) notify(ctx, "error", *err);
    }
    if (editable(ctx, sep) && menuItem("Reset values", "Reset values")) {
      for (auto* f : fields)
        if (!f->defaultValue().is_null() && f->type() == FieldKind::Attribute) ctx.repo->setFieldValue(*f, f->defaultValue());
      notify(ctx, "info", "Reset values to default");
    }
    const Json& presets = sep.fieldSpec->presets;
    if (presets.is_array() && !presets.empty() && editable(ctx, sep)) {
      menuSeparator();
      ImGui::TextDisabled("Presets");
      for (std::size_t i = 0; i < presets.size(); ++i) {
        const std::string name = jsonString(presets[i], "name", "Preset " + std::to_string(i + 1));
        if (menuItem("preset " + std::to_string(i), name)) applyPreset(*ctx.repo, fields, presets[i]);
      }
    }
    endContextMenu();
  }
  if (!open) return false;
  bool wrote = false;
  if (ImGui::BeginTable("rows", 2, ImGuiTableFlags_SizingStretchProp)) {
    const bool outer = inTable;
    inTable = true;
    ImGui::TableSetupColumn("name", ImGuiTableColumnFlags_WidthStretch, 0.35f);
    ImGui::TableSetupColumn("value", ImGuiTableColumnFlags_WidthStretch, 0.65f);
    for (auto* f : fields) wrote = drawFieldRow(ctx, *f) || wrote;
    ImGui::EndTable();
    inTable = outer;
  }
  return wrote;
}

// A script parameter's widget; true when it wrote.
bool scriptParameter(FieldContext& ctx, model::ScriptInstance& script, model::ScriptField& p, bool ro) {
  const std::string key = "script:" + script.id + ":" + std::to_string(p.id);
  auto set = [&](Json v) {
    if (ro || p.value == v) return false;
    viewState(ctx).errors.erase(key);
    ctx.repo->setScriptFieldValue(script, p, std::move(v));
    return true;
  };
  bool wrote = false;
  if (p.datatype == "Float") {
    NumberModel model;
    if (p.minValue.is_number()) model.min = p.minValue.get<double>();
    if (p.maxValue.is_number()) model.max = p.maxValue.get<double>();
    std::optional<double> v = p.value.is_number() ? std::optional<double>(p.value.get<double>()) : std::nullopt;
    if (auto n = numberInput(ctx, key, "value", v, model, ro)) wrote = set(*n);
    showError(ctx, key);
  } else if (p.datatype == "String") {
    TextFieldOptions o;
    o.readOnly = ro;
    if (auto t = committedText("value", valueText(p.value), o, &ctx, &key)) wrote = set(*t);
  } else if (p.datatype == "Boolean") {
    bool v = p.value.is_boolean() && p.value.get<bool>();
    if (checkBox("value", "", v, ro)) wrote = set(v);
  } else if (p.datatype == "Node") {
    std::string name = p.value.is_null() ? "<empty>"
                       : ctx.nodeNameResolver ? ctx.nodeNameResolver(valueText(p.value))
                                              : "<unknown node>";
    text("name", name);
    if (!ro && ImGui::BeginDragDropTarget()) {
      if (const ImGuiPayload* pl = ImGui::AcceptDragDropPayload(kNodePayload))
        if (auto id = droppedNode(ctx, pl)) wrote = set(*id);
      ImGui::EndDragDropTarget();
    }
    if (!ro && !p.value.is_null()) {
      ImGui::SameLine();
      if (button("Remove link", "Remove link")) wrote = set(nullptr);
    }
  } else {
    text("value", valueText(p.value), true);
  }
  return wrote;
}

}  // namespace

bool drawScriptList(FieldContext& ctx, model::Block& block) {
  PathScope scope("Scripts");
  const bool ro = !ctx.allowEdit || !ctx.repo || (block.item && block.item->readOnly);
  bool wrote = false;
  model::ScriptInstance* removed = nullptr;
  for (std::size_t i = 0; i < block.scripts.size(); ++i) {
    model::ScriptInstance& s = *block.scripts[i];
    PathScope one(std::to_string(i + 1));
    const bool open = ImGui::CollapsingHeader("Script###script", ImGuiTreeNodeFlags_DefaultOpen);
    probeLastItem("header", "header", "Script", open ? "open" : "collapsed");
    if (!open) continue;
    if (!ro && button("Remove script", "Remove script", {ButtonKind::Danger})) removed = &s;
    const bool hasScript = s.item || s.itemId.is_string();
    if (!hasScript)
      errorText("warning",
                "You have no script set here. Press the plus or magnifying glass icon below or drag and drop a "
                "script from project view or asset store.");
    text("script", s.item ? s.item->name : hasScript ? s.itemId.get<std::string>() : "<empty>");
    if (!ro && ImGui::BeginDragDropTarget()) {
      if (const ImGuiPayload* p = ImGui::AcceptDragDropPayload(kItemPayload)) {
        const Json first = firstDragged(p);
        const std::string id = draggedId(first), type = jsonString(first, "type");
        if (!first.is_object() || isSceneNode(first)) {
          notify(ctx, "error", "Invalid drop data");
        } else if (id.empty() || type.empty()) {
          notify(ctx, "error", "Invalid item was dropped. Id or type was empty");
        } else if (auto why = linkRefusal(Json{"Script"}, type, jsonString(first, "packageType"))) {
          notify(ctx, "error", *why);
        } else if (auto* item = ctx.repo->getLoadedItem(id)) {
          ctx.repo->setScriptItem(s, item);
          wrote = true;
        } else {
          notify(ctx, "error", "The script is not loaded yet: " + id);
        }
      }
      ImGui::EndDragDropTarget();
    }
    if (!ro) {
      if (button("Pick an item", "Pick an item"))
        emit(ctx, "linkfield:pickasset", {{"linkableTypes", Json{"Script"}}, {"scriptId", s.id}});
    }
    if (!hasScript) continue;
    if (ImGui::BeginTable("parameters", 2, ImGuiTableFlags_SizingStretchProp)) {
      for (auto& p : s.fields) {
        if (p->type.empty() || p->name == "node") continue;
        PathScope param(p->name);
        ImGui::TableNextRow();
        ImGui::TableSetColumnIndex(0);
        ImGui::AlignTextToFramePadding();
        ImGui::TextUnformatted((p->displayName.empty() ? p->name : p->displayName).c_str());
        ImGui::TableSetColumnIndex(1);
        ImGui::PushItemWidth(-1);
        wrote = scriptParameter(ctx, s, *p, ro) || wrote;
        ImGui::PopItemWidth();
      }
      ImGui::EndTable();
    }
  }
  if (removed) {
    ctx.repo->removeScript(*removed);
    wrote = true;
  }
  if (!ro && button("Add script", "Add script")) {
    ctx.repo->createNewScript(block, std::nullopt, nullptr);
    wrote = true;
  }
  return wrote;
}

const std::vector<std::string>& readOnlyMessages() {
  static const std::vector<std::string> m{
      "This item is read only! Only look, don't touch! Seriously! Hands off!!",
      "This item is read only! You can try changing these, but you will only waste your time.",
      "This item is read only! If you manage to change any of these values, you found a bug. Report and receive a "
      "cookie."};
  return m;
}

void drawItemNotices(FieldContext& ctx, model::PreparedItem& item) {
  PathScope scope("Notices");
  if (item.readOnly) {
    // Picked once per item, so the banner does not change every frame.
    static std::map<std::string, std::size_t> picked;
    auto it = picked.find(item.id);
    if (it == picked.end()) it = picked.emplace(item.id, std::size_t(std::rand()) % readOnlyMessages().size()).first;
    errorText("readOnly", readOnlyMessages()[it->second]);
  }
  if (item.isPackaged) {
    text("packaged", "This item is part of a package. You can unpack it to your project to make it editable.");
    if (button("Unpack now", "Unpack now"))
      emit(ctx, "item:unpack", {{"id", item.packageItem ? item.packageItem->id : item.id}});
  }
  if (ctx.isExternal && ctx.isExternal(item)) {
    text("external",
         "This item is external. You can copy it to your project to make sure it will not be changed by its owner.");
    if (button("Copy now", "Copy now"))
      emit(ctx, "item:copyToProject", {{"id", item.packageItem ? item.packageItem->id : item.id}});
  }
}

std::string_view widgetKind(const FieldInstance& f) {
  switch (f.type()) {
    case FieldKind::Link: return "LinkField";
    case FieldKind::List: return "ListField";
    case FieldKind::Separator: return "FieldSeparator";
    case FieldKind::Label: return "LabelField";
    case FieldKind::Tree:
    case FieldKind::NodeGraph: return "";
    case FieldKind::Attribute: break;
  }
  static const std::pair<std::string_view, std::string_view> kinds[] = {
      {"String", "StringField"},       {"Text", "TextAreaField"},         {"Formula", "FormulaField"},
      {"Float", "FloatField"},         {"Integer", "IntegerField"},       {"Boolean", "BooleanField"},
      {"BooleanList", "BooleanListField"}, {"Color", "ColorField"},       {"Vector2d", "Vector2DField"},
      {"Vector3d", "Vector3DField"},   {"Vector4d", "Vector4DField"},     {"Transform", "TransformField"},
      {"Quaternion", "RotationField"}, {"Enum", "EnumField"},             {"MultiEnum", "MultiEnumField"},
      {"Tags", "TagsField"},           {"Layers", "LayersField"},         {"LayerMatrix", "LayerMatrix"},
      {"Node", "NodeField"},           {"StringList", "StringList"},      {"Animations", "AnimationsField"},
      {"Button", "ButtonField"},       {"NoisePreview", "NoisePreviewField"},
      {"ParticlePreview", "ParticlePreview"},
  };
  for (auto& [dt, kind] : kinds)
    if (f.datatype() == dt) return kind;
  return "";
}

bool drawField(FieldContext& ctx, FieldInstance& f) {
  const std::string_view kind = widgetKind(f);
  const bool preview = kind == "NoisePreviewField" || kind == "ParticlePreview";
  // Attribute widgets show only while the value is defined.
  if (f.type() == FieldKind::Attribute && f.value.is_null() && !preview && kind != "NodeField" && !ctx.isMixed)
    return false;
  if (kind == "FloatField" || kind == "IntegerField") return numberField(ctx, f);
  if (kind == "StringField") return stringField(ctx, f, false);
  if (kind == "FormulaField") return stringField(ctx, f, true);
  if (kind == "TextAreaField") return textAreaField(ctx, f);
  if (kind == "BooleanField") return booleanField(ctx, f);
  if (kind == "BooleanListField") return booleanListField(ctx, f);
  if (kind == "ColorField") return colorField(ctx, f);
  if (kind == "Vector2DField") return vectorField(ctx, f, kXY);
  if (kind == "Vector3DField") return vectorField(ctx, f, kXYZ);
  if (kind == "Vector4DField") return vectorField(ctx, f, kXYZW);
  if (kind == "TransformField") return transformField(ctx, f);
  if (kind == "RotationField") return rotationOnlyField(ctx, f);
  if (kind == "EnumField") return enumField(ctx, f);
  if (kind == "MultiEnumField") return multiEnumField(ctx, f);
  if (kind == "TagsField") return tagsField(ctx, f);
  if (kind == "LayersField") return layersField(ctx, f);
  if (kind == "LayerMatrix") return layerMatrixField(ctx, f);
  if (kind == "NodeField") return nodeField(ctx, f);
  if (kind == "StringList") return stringListField(ctx, f);
  if (kind == "AnimationsField") return animationsField(ctx, f);
  if (kind == "ButtonField") return buttonField(ctx, f);
  if (kind == "LinkField") return linkField(ctx, f);
  if (kind == "ListField") return listField(ctx, f);
  if (kind == "LabelField") return labelField(ctx, f);
  if (preview) {
    text("preview", "Preview shows while the particle system runs", true);
    return false;
  }
  return false;
}

bool drawFieldRow(FieldContext& ctx, FieldInstance& f) {
  if (f.hidden()) return false;
  if (f.type() == FieldKind::Tree || f.type() == FieldKind::NodeGraph) return false;
  PathScope scope(f.name().empty() ? f.idText() : f.name());
  const bool span = spansRow(f) || f.type() == FieldKind::Label;
  const bool table = inTable;
  if (table) {
    ImGui::TableNextRow();
    ImGui::TableSetColumnIndex(0);
  }
  if (!span) {
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(f.displayName().c_str());
    probeLastItem("label", "text", f.displayName());
    infoIcon(ctx, f);
    if (table)
      ImGui::TableSetColumnIndex(1);
    else
      ImGui::SameLine(std::max(140.0f, ImGui::GetContentRegionAvail().x * 0.35f));
  } else if (table && f.type() == FieldKind::Label) {
    ImGui::TableSetColumnIndex(1);
  }
  ImGui::PushItemWidth(-1);
  ImGui::BeginGroup();
  bool wrote = drawField(ctx, f);
  ImGui::EndGroup();
  ImGui::PopItemWidth();
  return wrote;
}

bool drawFields(FieldContext& ctx, model::FieldGroup& group) {
  if (group.fields.empty()) {
    text("noFields", "No fields available", true);
    return false;
  }
  bool wrote = false;
  const bool outer = inTable;
  std::size_t i = 0;
  // Plain rows up to the first separator, in a two-column table.
  if (group.fields[0].type() != FieldKind::Separator &&
      ImGui::BeginTable("rows", 2, ImGuiTableFlags_SizingStretchProp)) {
    inTable = true;
    ImGui::TableSetupColumn("name", ImGuiTableColumnFlags_WidthStretch, 0.35f);
    ImGui::TableSetupColumn("value", ImGuiTableColumnFlags_WidthStretch, 0.65f);
    for (; i < group.fields.size() && group.fields[i].type() != FieldKind::Separator; ++i)
      wrote = drawFieldRow(ctx, group.fields[i]) || wrote;
    ImGui::EndTable();
    inTable = outer;
  }
  for (; i < group.fields.size(); ++i) {
    FieldInstance& sep = group.fields[i];
    if (sep.type() != FieldKind::Separator) continue;
    if (sep.hidden()) continue;
    PathScope scope(std::to_string(i));
    inTable = false;
    wrote = separatorGroup(ctx, group, sep) || wrote;
    inTable = outer;
  }
  model::Block* block = group.fields.front().block;
  if (ctx.allowScripts && block && block->parent && !block->isEntry) wrote = drawScriptList(ctx, *block) || wrote;
  return wrote;
}

}  // namespace q::ui::fields
