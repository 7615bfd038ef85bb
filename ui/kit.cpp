/*
 * Implements the studio's widget kit on top of Dear ImGui: buttons, text, fields, chips, selects,
 * cards, breadcrumbs, progress and menus. Each is drawn with ImGui items or draw-list shapes, and
 * most then report themselves to the probe under a slash-joined path. The shared state sits in a
 * KitContext reached through kit(): the path stack, probe, dialog, fonts, drafts and card stack.
 * PathScope and the begin/end pairs keep that path stack in step with ImGui's ID stack. Text
 * fields and form cards draw their frame on a lower draw-list channel after their contents, so the
 * frame can reflect the same frame's hover and focus. Widgets must be called inside an ImGui
 * window during a frame, with begin/end calls matched.
 */
#include "ui/kit.hpp"

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <exception>

#include "ui/dialog.hpp"
#include "ui/probe.hpp"
#include "ui/texture_cache.hpp"

namespace q::ui {

namespace {

// Corner radius shared by buttons, field frames and the select box, so their corners match.
constexpr float kRounding = 6.0f;

std::string str(std::string_view s) { return std::string(s); }

// Multiplies each RGB channel by f and clamps it to [0,1], leaving alpha as it is. For example,
// 0.5 at f = 1.18 becomes 0.59, while 0.9 at 1.18 clamps to 1.0.
ImVec4 shade(ImVec4 c, float f) {
  return ImVec4(std::clamp(c.x * f, 0.0f, 1.0f), std::clamp(c.y * f, 0.0f, 1.0f), std::clamp(c.z * f, 0.0f, 1.0f), c.w);
}

ImU32 textColor(bool muted = false) { return ImGui::GetColorU32(muted ? ImGuiCol_TextDisabled : ImGuiCol_Text); }

// Builds one probe entry under idPath(id), turning the min/max corners into x, y, width and
// height. Does nothing when the kit has no probe, so views run the same without one.
void record(std::string_view id, std::string_view kind, std::string_view label, std::string_view value, ImVec2 min,
            ImVec2 max, bool enabled) {
  Probe* probe = kit().probe;
  if (!probe) return;
  ProbeEntry e;
  e.path = idPath(id);
  e.kind = str(kind);
  e.label = str(label);
  e.value = str(value);
  e.rect = {min.x, min.y, max.x - min.x, max.y - min.y};
  e.enabled = enabled;
  probe->record(std::move(e));
}

// A negative width means fill the rest of the row: the available content width, at least 1 pixel.
// Zero or positive widths pass through unchanged.
float resolveWidth(float w) {
  if (w < 0) return std::max(1.0f, ImGui::GetContentRegionAvail().x);
  return w;
}

// Draws a muted "label:" line above a field. An empty label draws nothing and takes no line.
void fieldLabel(const std::string& label) {
  if (label.empty()) return;
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
  ImGui::TextUnformatted((label + ":").c_str());
  ImGui::PopStyleColor();
}

// The frame shared by the text inputs: one rounded box behind the input and
// its trailing buttons, outlined when focused or failing a rule.
void drawFieldFrame(ImVec2 min, ImVec2 max, bool hovered, bool active, bool failing) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(min, max, ImGui::GetColorU32(hovered && !active ? ImGuiCol_FrameBgHovered : ImGuiCol_FrameBg),
                    kRounding);
  // A failing rule is checked before focus, so a focused field that breaks its rule keeps the
  // negative outline.
  if (failing) {
    dl->AddRect(min, max, negativeColor(), kRounding, 0, 1.5f);
  } else if (active) {
    dl->AddRect(min, max, primaryColor(0.9f), kRounding, 0, 1.5f);
  } else {
    dl->AddRect(min, max, ImGui::GetColorU32(ImGuiCol_Border), kRounding);
  }
}

// Enter on a focused selection field confirms the dialog around it, as it
// does in a text field.
void confirmOnEnter() {
  // Repeat is off in IsKeyPressed, so holding Enter requests one confirmation, not one per key
  // repeat. Without a dialog in the kit nothing happens.
  if (kit().dialog && ImGui::IsItemFocused() && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false)) {
    kit().dialog->requestConfirm();
  }
}

// Hides ImGui's own frame so that only drawFieldFrame's box shows. Callers pop these three colours
// with PopStyleColor(3).
void pushTransparentFrame() {
  ImGui::PushStyleColor(ImGuiCol_FrameBg, ImVec4(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, ImVec4(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_FrameBgActive, ImVec4(0, 0, 0, 0));
}

}  // namespace

// ---------------------------------------------------------------- context

void installKit(KitContext* k) { ImGui::GetIO().UserData = k; }

// Returns the KitContext that installKit stored in io.UserData. With no ImGui context, or nothing
// installed, it returns one static fallback shared by every such call, so widgets still run but
// write their path and drafts there.
KitContext& kit() {
  if (ImGui::GetCurrentContext()) {
    if (auto* k = static_cast<KitContext*>(ImGui::GetIO().UserData)) return *k;
  }
  static KitContext fallback;
  return fallback;
}

// Joins the kit's path segments and id with '/'. With path {"Login"} and id "login" it gives
// "Login/login". An empty id yields just the path, and an empty path yields just the id.
std::string idPath(std::string_view id) {
  std::string p;
  for (const auto& s : kit().path) {
    if (!p.empty()) p += '/';
    p += s;
  }
  if (!id.empty()) {
    if (!p.empty()) p += '/';
    p += id;
  }
  return p;
}

// Reads the rect of the item ImGui submitted last, so it must run right after that item and before
// any other.
void probeLastItem(std::string_view id, std::string_view kind, std::string_view label, std::string_view value,
                   bool enabled) {
  record(id, kind, label, value, ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), enabled);
}

// Pushes the segment onto both the kit path and ImGui's ID stack, so probe paths and ImGui ids
// nest together until the destructor.
PathScope::PathScope(std::string_view segment) {
  kit().path.emplace_back(segment);
  ImGui::PushID(segment.data(), segment.data() + segment.size());
}

PathScope::~PathScope() {
  // While a UI fault unwinds, ImGui's stacks are repaired as a whole at the
  // frame's end; popping here would pop another window's ids.
  if (std::uncaught_exceptions() == 0) ImGui::PopID();
  // The kit path belongs to the kit, so it is popped in every case, matching the constructor's
  // push.
  kit().path.pop_back();
}

// A fixed colour, not taken from the theme, used for error text, failing field outlines and the
// chip's remove cross.
ImU32 negativeColor(float alpha) { return ImGui::GetColorU32(ImVec4(0.90f, 0.33f, 0.31f, alpha)); }

// The theme's primary colour with its alpha multiplied. For example, 0.22 over an opaque primary
// gives the faint tint behind chips.
ImU32 primaryColor(float alpha) {
  ImVec4 c = kit().primary;
  c.w *= alpha;
  return ImGui::GetColorU32(c);
}

// ---------------------------------------------------------------- buttons

float buttonWidth(std::string_view label) {
  // Text width plus 16 pixels on each side, matching the horizontal FramePadding that button
  // pushes, so actionRow can predict a row's width before drawing it.
  return ImGui::CalcTextSize(label.data(), label.data() + label.size()).x + 2 * 16.0f;
}

bool button(std::string_view id, std::string_view label, const ButtonOptions& o) {
  ImVec4 bg, hover, active, fg = ImGui::GetStyleColorVec4(ImGuiCol_Text);
  // Primary and Danger get their hover and pressed colours by shading the base by 1.18 and 0.85.
  // Ghost is transparent until hovered, and Flat uses the theme's button colours. Primary and
  // Danger also set their own text colour.
  switch (o.kind) {
    case ButtonKind::Primary:
      bg = kit().primary;
      hover = shade(bg, 1.18f);
      active = shade(bg, 0.85f);
      fg = ImVec4(0.07f, 0.07f, 0.07f, 1);
      break;
    case ButtonKind::Danger:
      bg = ImVec4(0.72f, 0.16f, 0.15f, 1);
      hover = shade(bg, 1.18f);
      active = shade(bg, 0.85f);
      fg = ImVec4(1, 1, 1, 1);
      break;
    case ButtonKind::Ghost:
      bg = ImVec4(0, 0, 0, 0);
      hover = ImGui::GetStyleColorVec4(ImGuiCol_ButtonHovered);
      active = ImGui::GetStyleColorVec4(ImGuiCol_ButtonActive);
      break;
    case ButtonKind::Flat:
      bg = ImGui::GetStyleColorVec4(ImGuiCol_Button);
      hover = ImGui::GetStyleColorVec4(ImGuiCol_ButtonHovered);
      active = ImGui::GetStyleColorVec4(ImGuiCol_ButtonActive);
      break;
  }
  ImGui::PushStyleColor(ImGuiCol_Button, bg);
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, hover);
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, active);
  ImGui::PushStyleColor(ImGuiCol_Text, fg);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, kRounding);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(16, 7));
  if (!o.enabled) ImGui::BeginDisabled();
  // The "##id" suffix makes ImGui's id come from id alone, so buttons with the same label stay
  // distinct and a changed label keeps the same id.
  std::string l = str(label) + "##" + str(id);
  // A negative width fills the row. Zero lets ImGui size the button to its label.
  float w = o.width < 0 ? resolveWidth(-1) : o.width;
  bool pressed = ImGui::Button(l.c_str(), ImVec2(w, 0));
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled) && o.enabled) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  }
  if (!o.enabled) ImGui::EndDisabled();
  // These pops match the two style vars and four colours pushed above, so any change to the pushes
  // needs the counts changed here.
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor(4);
  probeLastItem(id, "button", label, {}, o.enabled);
  // A disabled button never reports a press, whatever ImGui registered.
  return pressed && o.enabled;
}

std::optional<std::size_t> actionRow(const std::vector<ActionButton>& buttons) {
  // Right-aligns the row using the predicted total width. Buttons 90 and 110 wide with spacing 8
  // take 208, so in 500 pixels the cursor moves 292 to the right. If they don't fit, the clamp at
  // zero starts them at the left edge.
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  float total = 0;
  for (const auto& b : buttons) total += buttonWidth(b.label);
  total += spacing * (buttons.empty() ? 0 : buttons.size() - 1);
  const float avail = ImGui::GetContentRegionAvail().x;
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, avail - total));
  std::optional<std::size_t> clicked;
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    if (i) ImGui::SameLine();
    // If more than one button reports a press in the same frame, the last index wins.
    if (button(buttons[i].id, buttons[i].label, {buttons[i].kind, buttons[i].enabled})) clicked = i;
  }
  return clicked;
}

// ---------------------------------------------------------------- text

void text(std::string_view id, std::string_view content, bool muted) {
  if (muted) ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
  // A wrap position of 0 wraps at the window's right edge, so long messages flow onto further
  // lines.
  ImGui::PushTextWrapPos(0);
  ImGui::TextUnformatted(content.data(), content.data() + content.size());
  ImGui::PopTextWrapPos();
  if (muted) ImGui::PopStyleColor();
  probeLastItem(id, "text", content);
}

void errorText(std::string_view id, std::string_view content) {
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(negativeColor()));
  ImGui::PushTextWrapPos(0);
  ImGui::TextUnformatted(content.data(), content.data() + content.size());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  probeLastItem(id, "error", content);
}

void heading(std::string_view id, std::string_view content, float scale) {
  // Uses the current font when no title font is loaded. The size is that font's base size times
  // scale.
  ImFont* font = kit().fonts.title ? kit().fonts.title : ImGui::GetFont();
  const float size = font->FontSize * scale;
  ImVec2 ts = font->CalcTextSizeA(size, FLT_MAX, 0, content.data(), content.data() + content.size());
  ImVec2 pos = ImGui::GetCursorScreenPos();
  ImGui::GetWindowDrawList()->AddText(font, size, pos, textColor(), content.data(), content.data() + content.size());
  // The text goes straight into the draw list, so a Dummy of its measured size is needed to
  // advance the cursor and give the probe an item rect.
  ImGui::Dummy(ts);
  probeLastItem(id, "heading", content);
}

bool hyperlink(std::string_view id, std::string_view label, std::string_view href, std::string_view target) {
  ImVec2 ts = ImGui::CalcTextSize(label.data(), label.data() + label.size());
  ImVec2 pos = ImGui::GetCursorScreenPos();
  ImGui::PushID(id.data(), id.data() + id.size());
  // Left and middle clicks both trigger the link. The text is drawn afterwards, over the invisible
  // button's rect.
  bool pressed = ImGui::InvisibleButton("link", ts,
                                        ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonMiddle);
  ImGui::PopID();
  bool hovered = ImGui::IsItemHovered();
  ImU32 col = hovered ? primaryColor(1.0f) : ImGui::GetColorU32(shade(kit().primary, 1.25f));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddText(pos, col, label.data(), label.data() + label.size());
  if (hovered) {
    dl->AddLine(ImVec2(pos.x, pos.y + ts.y), ImVec2(pos.x + ts.x, pos.y + ts.y), col);
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    ImGui::SetTooltip("%s", str(href).c_str());
  }
  probeLastItem(id, "link", label, href);
  if (!pressed) return false;
  const ImGuiIO& io = ImGui::GetIO();
  HyperlinkClick click;
  click.href = str(href);
  click.target = str(target);
  // A middle-button release reports button 1 and anything else reports 0. The modifiers come from
  // the same frame's IO.
  click.button = io.MouseReleased[2] ? 1 : 0;
  click.ctrl = io.KeyCtrl;
  click.shift = io.KeyShift;
  click.alt = io.KeyAlt;
  click.meta = io.KeySuper;
  // The click goes to onLink only when one is set, but the function returns true either way.
  if (kit().onLink) kit().onLink(click);
  return true;
}

// ---------------------------------------------------------------- text field

FieldResult textField(std::string_view id, std::string& value, const TextFieldOptions& o) {
  FieldResult r;
  fieldLabel(o.label);
  ImGui::PushID(id.data(), id.data() + id.size());
  const float w = resolveWidth(o.width);
  // Four pixels taller than a standard frame. The padding pushed below centres the text vertically
  // at (h - fontSize) / 2.
  const float h = ImGui::GetFrameHeight() + 4;
  // The eye appears only for password fields that were given a revealed flag to toggle. The input
  // then gives up h pixels on its right for it.
  const bool withEye = o.password && o.revealed;
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const ImVec2 max(min.x + w, min.y + h);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // Channel 1 takes the input and the eye button. The frame goes into channel 0 afterwards, once
  // this frame's hover and focus are known, and the merge puts it behind them.
  dl->ChannelsSplit(2);
  dl->ChannelsSetCurrent(1);

  ImGuiInputTextFlags flags = ImGuiInputTextFlags_EnterReturnsTrue;
  // The text stays masked when there is no revealed flag or the flag is false.
  if (o.password && !(o.revealed && *o.revealed)) flags |= ImGuiInputTextFlags_Password;
  if (o.readOnly) flags |= ImGuiInputTextFlags_ReadOnly;
  if (o.focus) {
    // SetKeyboardFocusHere must come before the item it focuses, which is the input below.
    ImGui::SetKeyboardFocusHere();
    if (o.selectAll) flags |= ImGuiInputTextFlags_AutoSelectAll;
  }
  // A mixed field with no text shows "Mixed" instead of the placeholder.
  std::string hint = o.mixed && value.empty() ? std::string("Mixed") : o.placeholder;
  const std::string before = value;
  pushTransparentFrame();
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(10, (h - ImGui::GetFontSize()) / 2));
  ImGui::SetNextItemWidth(withEye ? w - h : w);
  // With EnterReturnsTrue the result means Enter was pressed. A read-only field never counts as
  // submitted.
  r.submitted = ImGui::InputTextWithHint("##input", hint.c_str(), &value, flags) && !o.readOnly;
  // ImGui selects all only when a field becomes active anew; a field that
  // was active before keeps its old selection, so select it here.
  if (o.focus && o.selectAll) kit().selectAllFor = idPath(id);
  // selectAllFor holds a single path for the whole kit. It is cleared on the first frame the
  // matching field is active, so the selection is applied once and not on every frame.
  if (!kit().selectAllFor.empty() && ImGui::IsItemActive() && kit().selectAllFor == idPath(id)) {
    if (ImGuiInputTextState* state = ImGui::GetInputTextState(ImGui::GetItemID())) state->SelectAll();
    kit().selectAllFor.clear();
  }
  ImGui::PopStyleVar();
  ImGui::PopStyleColor(3);
  const bool active = ImGui::IsItemActive();
  const bool hovered = ImGui::IsItemHovered();
  r.blurred = ImGui::IsItemDeactivated();
  // Compared with the copy taken before the input, so changed covers any edit made during this
  // frame.
  r.changed = value != before;
  // The probe sees one '*' per byte of a masked value and never the text itself.
  std::string shown = o.password && !(o.revealed && *o.revealed) ? std::string(value.size(), '*') : value;
  probeLastItem(id, "textField", o.label, shown, !o.readOnly);

  if (withEye) {
    ImGui::SameLine(0, 0);
    bool toggled = ImGui::InvisibleButton("eye", ImVec2(h, h));
    bool eyeHovered = ImGui::IsItemHovered();
    if (eyeHovered) {
      ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
      ImGui::SetTooltip(*o.revealed ? "Hide password" : "Show password");
    }
    if (toggled) *o.revealed = !*o.revealed;
    ImVec2 c(ImGui::GetItemRectMin().x + h / 2, ImGui::GetItemRectMin().y + h / 2);
    drawEyeIcon(dl, c, h * 0.5f, eyeHovered ? primaryColor() : textColor(true), *o.revealed);
    // Recorded as id + "/eye" under the current kit path, which does not itself contain id here.
    record(str(id) + "/eye", "toggle", *o.revealed ? "Hide password" : "Show password",
           *o.revealed ? "shown" : "hidden", ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), true);
  }
  dl->ChannelsSetCurrent(0);
  // A non-empty o.error drives the failing outline.
  drawFieldFrame(min, max, hovered, active, !o.error.empty());
  dl->ChannelsMerge();
  ImGui::PopID();

  // Pressing Enter in a field also asks the surrounding dialog, if there is one, to confirm.
  if (r.submitted && kit().dialog) kit().dialog->requestConfirm();
  if (!o.error.empty()) {
    // Pulls the rule text up by half the item spacing so it sits close under its field.
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y * 0.5f);
    errorText(str(id) + "/rule", o.error);
  } else if (o.reserveRuleLine) {
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y * 0.5f);
    // An empty line of the rule's height keeps the layout from jumping when an error appears or
    // clears.
    ImGui::Dummy(ImVec2(1, ImGui::GetTextLineHeight()));
  }
  return r;
}

// An optional area always passes. A required one needs at least one non-whitespace character, so
// "" and "  \n" both fail.
bool textAreaAccepts(std::string_view text, bool required) {
  if (!required) return true;
  return std::any_of(text.begin(), text.end(), [](unsigned char c) { return !std::isspace(c); });
}

FieldResult textArea(std::string_view id, std::string& value, const TextAreaOptions& o) {
  FieldResult r;
  fieldLabel(o.label);
  const float w = resolveWidth(o.width);
  // Judged on the value before this frame's edit, so the failing state follows typing one frame
  // late.
  const bool failing = !textAreaAccepts(value, o.required);
  ImGuiInputTextFlags flags = o.readOnly ? ImGuiInputTextFlags_ReadOnly : 0;
  const std::string before = value;
  ImVec2 min = ImGui::GetCursorScreenPos();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->ChannelsSplit(2);
  dl->ChannelsSetCurrent(1);
  pushTransparentFrame();
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(10, 8));
  ImGui::PushID(id.data(), id.data() + id.size());
  // Unlike textField, Enter here adds a new line, and there is no submitted result.
  ImGui::InputTextMultiline("##area", &value, ImVec2(w, o.height), flags);
  ImGui::PopID();
  ImGui::PopStyleVar();
  ImGui::PopStyleColor(3);
  const bool active = ImGui::IsItemActive();
  const bool hovered = ImGui::IsItemHovered();
  r.blurred = ImGui::IsItemDeactivated();
  r.changed = value != before;
  probeLastItem(id, "textArea", o.label, value, !o.readOnly);
  dl->ChannelsSetCurrent(0);
  drawFieldFrame(min, ImVec2(min.x + w, min.y + o.height), hovered, active, failing);
  dl->ChannelsMerge();
  // A failing required area shows "Required." under the path id + "/rule", the same path textField
  // uses for its rule.
  if (failing) errorText(str(id) + "/rule", "Required.");
  return r;
}

// ---------------------------------------------------------------- check box

const char* checkBoxReadOnlyText(const std::optional<bool>& value) {
  // An unset value reads "-", otherwise "Yes" or "No".
  if (!value) return "-";
  return *value ? "Yes" : "No";
}

bool checkBox(std::string_view id, std::string_view label, std::optional<bool>& value, bool readOnly) {
  // The probe value is "true", "false", or empty when unset. Read-only boxes are probed as
  // disabled.
  std::string v = value ? (*value ? "true" : "false") : "";
  if (readOnly) {
    std::string line = str(label) + ": " + checkBoxReadOnlyText(value);
    ImGui::TextUnformatted(line.c_str());
    probeLastItem(id, "checkBox", label, v, false);
    return false;
  }
  // An unset value is drawn unchecked and stays unset until the user toggles it, since only a
  // toggle writes back below.
  bool b = value.value_or(false);
  std::string l = str(label) + "##" + str(id);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 4);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(3, 3));
  bool changed = ImGui::Checkbox(l.c_str(), &b);
  ImGui::PopStyleVar(2);
  if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  confirmOnEnter();
  if (changed) value = b;
  probeLastItem(id, "checkBox", label, value ? (*value ? "true" : "false") : "", true);
  return changed;
}

bool checkBox(std::string_view id, std::string_view label, bool& value, bool readOnly) {
  // Plain bool version: the value is wrapped in an optional that is never unset, and the result is
  // written back.
  std::optional<bool> v = value;
  bool changed = checkBox(id, label, v, readOnly);
  value = v.value_or(false);
  return changed;
}

// ---------------------------------------------------------------- combo box

bool addComboEntry(std::vector<std::string>& values, std::string_view entry) {
  // Trims spaces, tabs, CR and LF at both ends, so "  red \n" becomes "red". A blank entry, or one
  // equal to an existing value (case-sensitive), is refused and returns false.
  auto begin = entry.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return false;
  auto end = entry.find_last_not_of(" \t\r\n");
  std::string e(entry.substr(begin, end - begin + 1));
  if (std::find(values.begin(), values.end(), e) != values.end()) return false;
  values.push_back(std::move(e));
  return true;
}

bool comboBox(std::string_view id, std::vector<std::string>& values, const ComboBoxOptions& o) {
  // The scope puts the chips, their remove buttons and the entry field under id, in both the probe
  // path and ImGui ids.
  PathScope scope(id);
  fieldLabel(o.label);
  bool changed = false;
  // Screen x of the row's right edge. A chip joins the previous line only if the previous item's
  // right edge plus spacing plus its own width stays within it.
  const float right = ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x;
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  std::optional<std::size_t> remove;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::string& v = values[i];
    ImVec2 ts = ImGui::CalcTextSize(v.c_str());
    // Editable chips are widened by the text height plus 4 to hold the cross.
    const float xw = o.readOnly ? 0 : ts.y + 4;
    ImVec2 size(ts.x + 20 + xw, ts.y + 8);
    if (i > 0) {
      float lastRight = ImGui::GetItemRectMax().x;
      if (lastRight + spacing + size.x <= right) ImGui::SameLine();
    }
    ImGui::PushID(static_cast<int>(i));
    ImVec2 p = ImGui::GetCursorScreenPos();
    bool pressed = ImGui::InvisibleButton("chip", size);
    bool hovered = ImGui::IsItemHovered();
    ImGui::PopID();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(p, ImVec2(p.x + size.x, p.y + size.y), primaryColor(hovered ? 0.32f : 0.22f), size.y / 2);
    dl->AddText(ImVec2(p.x + 10, p.y + 4), textColor(), v.c_str());
    if (!o.readOnly) {
      ImVec2 xc(p.x + size.x - 8 - xw / 2, p.y + size.y / 2);
      const float s = ts.y * 0.22f;
      // The cross area is the chip's rightmost xw + 8 pixels. A press anywhere else on the chip
      // removes nothing.
      bool onCross = hovered && ImGui::GetIO().MousePos.x >= p.x + size.x - xw - 8;
      ImU32 xcol = onCross ? negativeColor() : textColor(true);
      dl->AddLine(ImVec2(xc.x - s, xc.y - s), ImVec2(xc.x + s, xc.y + s), xcol, 1.5f);
      dl->AddLine(ImVec2(xc.x - s, xc.y + s), ImVec2(xc.x + s, xc.y - s), xcol, 1.5f);
      if (pressed && onCross) remove = i;
      // Each chip is probed under its value and its cross under value + "/remove". These paths
      // stay unique because addComboEntry refuses duplicates.
      record(v + "/remove", "button", "Remove " + v, {}, ImVec2(p.x + size.x - xw - 8, p.y),
             ImVec2(p.x + size.x, p.y + size.y), true);
    }
    record(v, "chip", v, v, p, ImVec2(p.x + size.x, p.y + size.y), !o.readOnly);
  }
  // Removal waits until every chip is drawn, so indices stay valid during the loop. At most one
  // chip is removed per frame.
  if (remove) {
    values.erase(values.begin() + static_cast<std::ptrdiff_t>(*remove));
    changed = true;
  }
  if (!o.readOnly) {
    // The half-typed entry lives in the kit, one per field.
    std::string* draft = &kit().drafts[idPath()];
    TextFieldOptions to;
    to.placeholder = o.placeholder;
    FieldResult fr = textField("entry", *draft, to);
    if (fr.submitted) {
      if (addComboEntry(values, *draft)) changed = true;
      // The draft is cleared on every submit, even when the entry was blank or a duplicate and
      // nothing was added.
      draft->clear();
    }
  }
  return changed;
}

// ---------------------------------------------------------------- select

std::string selectDisplayText(const std::vector<SelectOption>& options, const std::vector<std::string>& values,
                              std::string_view placeholder) {
  // Maps each value to its option's label, falling back to the raw value when no option matches.
  // For example, values {"a","z"} with option a labelled "Alpha" give "Alpha, z". With no values
  // the placeholder is returned.
  std::string out;
  for (const auto& v : values) {
    auto it = std::find_if(options.begin(), options.end(), [&](const SelectOption& o) { return o.value == v; });
    const std::string& label = it != options.end() ? it->label : v;
    if (!out.empty()) out += ", ";
    out += label;
  }
  return out.empty() ? str(placeholder) : out;
}

bool select(std::string_view id, const std::vector<SelectOption>& options, std::vector<std::string>& values,
            const SelectOptions& s) {
  fieldLabel(s.label);
  std::string shown = selectDisplayText(options, values, s.placeholder);
  const bool empty = values.empty();
  std::string joined;
  // The probe value joins the raw values with "," and no spaces, e.g. "a,z".
  for (const auto& v : values) joined += (joined.empty() ? "" : ",") + v;
  // The read-only form draws plain text, muted when empty, and opens no PathScope.
  if (s.readOnly) {
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(empty ? ImGuiCol_TextDisabled : ImGuiCol_Text));
    ImGui::TextUnformatted(shown.c_str());
    ImGui::PopStyleColor();
    probeLastItem(id, "select", shown, joined, false);
    return false;
  }
  bool changed = false;
  // The scope nests the options as id/value in the probe and in ImGui ids.
  PathScope scope(id);
  ImGui::SetNextItemWidth(resolveWidth(s.width));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, kRounding);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(10, 7));
  if (empty) ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
  // The frame's rectangle, known before BeginCombo (an open list becomes
  // the last item).
  const ImVec2 frameMin = ImGui::GetCursorScreenPos();
  // CalcItemWidth returns the width set by SetNextItemWidth above.
  const ImVec2 frameMax(frameMin.x + ImGui::CalcItemWidth(), frameMin.y + ImGui::GetFrameHeight());
  bool open = ImGui::BeginCombo("##select", shown.c_str());
  if (empty) ImGui::PopStyleColor();
  if (!open) confirmOnEnter();
  // The id is popped off the path briefly so the select records itself at parent/id rather than
  // id/id.
  kit().path.pop_back();
  record(id, "select", shown, joined, frameMin, frameMax, true);
  kit().path.emplace_back(id);
  if (open) {
    for (const auto& opt : options) {
      const bool chosen = std::find(values.begin(), values.end(), opt.value) != values.end();
      ImGui::PushID(opt.value.c_str());
      ImTextureID thumb = kit().textures && !opt.thumbnailKey.empty() ? kit().textures->imguiTexture(opt.thumbnailKey)
                                                                      : nullptr;
      // In multiple mode the list stays open after a pick, so several options can be toggled in
      // one opening.
      ImGuiSelectableFlags flags = s.multiple ? ImGuiSelectableFlags_DontClosePopups : 0;
      // The leading spaces leave room at the row's start for the 16-pixel thumbnail drawn there.
      std::string label = (thumb ? "      " : "") + opt.label;
      ImVec2 p = ImGui::GetCursorScreenPos();
      if (ImGui::Selectable(label.c_str(), chosen, flags)) {
        if (s.multiple) {
          if (chosen) {
            // A chosen option is removed and an unchosen one is appended, so values keep the order
            // of picking.
            std::erase(values, opt.value);
          } else {
            values.push_back(opt.value);
          }
        } else {
          // Single mode replaces the whole list with the picked value.
          values = {opt.value};
        }
        changed = true;
      }
      if (thumb) {
        ImGui::GetWindowDrawList()->AddImage(thumb, ImVec2(p.x, p.y + 1), ImVec2(p.x + 16, p.y + 17));
      }
      ImGui::PopID();
      probeLastItem(opt.value, "option", opt.label, chosen ? "chosen" : "", true);
    }
    ImGui::EndCombo();
  }
  // Pops the rounding and the padding. The muted colour was already popped right after BeginCombo.
  ImGui::PopStyleVar(2);
  return changed;
}

bool select(std::string_view id, const std::vector<SelectOption>& options, std::string& value,
            const SelectOptions& s) {
  std::vector<std::string> values;
  // An empty string means nothing is chosen. Multiple is forced off, and a pick is written back as
  // the single value.
  if (!value.empty()) values.push_back(value);
  SelectOptions single = s;
  single.multiple = false;
  bool changed = select(id, options, values, single);
  if (changed) value = values.empty() ? std::string() : values.front();
  return changed;
}

// ---------------------------------------------------------------- slim form card

bool beginSlimFormCard(std::string_view id, std::string_view title, float width) {
  // A width of zero or less takes the available row width.
  const float w = width > 0 ? width : resolveWidth(-1);
  kit().path.emplace_back(id);
  ImGui::PushID(id.data(), id.data() + id.size());
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // The contents go into channel 1. endSlimFormCard paints the background into channel 0 once the
  // height is known. Every begin needs its end, because begin always returns true and leaves the
  // path, ID, channels and card stack pushed.
  dl->ChannelsSplit(2);
  dl->ChannelsSetCurrent(1);
  ImVec2 start = ImGui::GetCursorScreenPos();
  // The card stack keeps the top-left corner and width for endSlimFormCard.
  kit().cards.push_back({start, w});
  const float pad = 20;
  ImGui::SetCursorScreenPos(ImVec2(start.x + pad, start.y + pad));
  ImGui::BeginGroup();
  ImGui::PushItemWidth(w - 2 * pad);
  // The contents are inset 20 pixels on every side, so items and wrapped text are limited to width
  // - 40.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + w - 2 * pad);
  ImGui::PushFont(kit().fonts.bold ? kit().fonts.bold : ImGui::GetFont());
  ImGui::TextUnformatted(title.data(), title.data() + title.size());
  ImGui::PopFont();
  probeLastItem("title", "heading", title);
  ImVec2 p = ImGui::GetCursorScreenPos();
  // The separator under the title runs the full card width, outside the inset.
  dl->AddLine(ImVec2(start.x, p.y + 2), ImVec2(start.x + w, p.y + 2), ImGui::GetColorU32(ImGuiCol_Separator));
  ImGui::Dummy(ImVec2(w - 2 * pad, 10));
  return true;
}

void slimFormCardActions() {
  // Adds only a 6-pixel gap before the actions row.
  ImGui::Dummy(ImVec2(0, 6));
}

void endSlimFormCard() {
  // Undoes begin in reverse order. The card's bottom is the group's bottom plus the inset.
  auto frame = kit().cards.back();
  kit().cards.pop_back();
  ImGui::PopTextWrapPos();
  ImGui::PopItemWidth();
  ImGui::EndGroup();
  const float pad = 20;
  ImVec2 end(frame.start.x + frame.width, ImGui::GetItemRectMax().y + pad);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->ChannelsSetCurrent(0);
  dl->AddRectFilled(frame.start, end, ImGui::GetColorU32(ImGuiCol_ChildBg), 10);
  dl->AddRect(frame.start, end, ImGui::GetColorU32(ImGuiCol_Border), 10);
  dl->ChannelsMerge();
  // A full-width Dummy at the bottom makes the card occupy one block in the window's layout.
  ImGui::SetCursorScreenPos(ImVec2(frame.start.x, end.y));
  ImGui::Dummy(ImVec2(frame.width, 0));
  ImGui::PopID();
  kit().path.pop_back();
}

// ---------------------------------------------------------------- progress

void spinner(std::string_view id, float diameter) {
  ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(diameter, diameter));
  // A faint track ring plus an arc whose start turns 6 radians a second and whose length swings
  // between 0.4 and 2.8 radians, one full swing every π seconds.
  const float r = diameter / 2 - 2;
  ImVec2 c(p.x + diameter / 2, p.y + diameter / 2);
  const float t = static_cast<float>(ImGui::GetTime());
  const float start = t * 6.0f;
  const float sweep = 1.6f + 1.2f * std::sin(t * 2.0f);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddCircle(c, r, primaryColor(0.15f), 32, 3);
  dl->PathArcTo(c, r, start, start + sweep, 24);
  dl->PathStroke(primaryColor(), 0, 3);
  // Probed with an empty label and value, which is enough for a script to see that it is showing.
  probeLastItem(id, "spinner", {});
}

void progressBar(std::string_view id, float fraction, float width, float height) {
  const float w = resolveWidth(width);
  ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(w, height));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(p, ImVec2(p.x + w, p.y + height), ImGui::GetColorU32(ImGuiCol_FrameBg), height / 2);
  ImU32 fill = ImGui::GetColorU32(ImGuiCol_PlotHistogram);
  // A negative fraction means unknown progress. A segment 30% of the width slides across as t runs
  // from 0 to 1 every 1.25 seconds, starting fully left of the track and ending fully right,
  // clipped to it.
  if (fraction < 0) {
    const float t = std::fmod(static_cast<float>(ImGui::GetTime()) * 0.8f, 1.0f);
    const float seg = w * 0.3f;
    float x0 = p.x - seg + t * (w + seg), x1 = x0 + seg;
    x0 = std::max(x0, p.x);
    x1 = std::min(x1, p.x + w);
    if (x1 > x0) dl->AddRectFilled(ImVec2(x0, p.y), ImVec2(x1, p.y + height), fill, height / 2);
  } else {
    const float f = std::clamp(fraction, 0.0f, 1.0f);
    // The fill is at least as wide as the bar is tall, so its rounded end keeps its shape. Width
    // 200, height 6 and fraction 0.01 fill 6 pixels, not 2, while a fraction of zero draws no
    // fill.
    if (f > 0) dl->AddRectFilled(p, ImVec2(p.x + std::max(height, w * f), p.y + height), fill, height / 2);
  }
  char buf[32];
  // The probe value is the raw fraction to two decimals: 0.5 gives "0.50" and unknown progress -1
  // gives "-1.00".
  std::snprintf(buf, sizeof buf, "%.2f", fraction);
  probeLastItem(id, "progress", {}, buf);
}

// ---------------------------------------------------------------- breadcrumbs

std::optional<std::size_t> breadcrumbs(std::string_view id, const std::vector<std::string>& labels,
                                       const std::function<void(std::size_t)>& afterCrumb) {
  PathScope scope(id);
  std::optional<std::size_t> clicked;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 pad(6, 3);
  // The last crumb is the current page: bold when a bold font exists, and never hovered or
  // clickable.
  auto fontOf = [&labels](std::size_t i) {
    return i + 1 == labels.size() && kit().fonts.bold ? kit().fonts.bold : ImGui::GetFont();
  };
  // Long trails share the row: each crumb gets at most an equal share of
  // what the narrower ones leave, so the row never runs off the page.
  std::vector<float> widths(labels.size());
  float sepW = ImGui::CalcTextSize("\xe2\x80\xba").x + 16;
  // The room left for text once the separators between crumbs and each crumb's horizontal padding
  // are taken off.
  float room = ImGui::GetContentRegionAvail().x - sepW * (labels.size() ? labels.size() - 1 : 0) -
               2 * pad.x * labels.size();
  for (std::size_t i = 0; i < labels.size(); ++i) {
    ImFont* f = fontOf(i);
    widths[i] = f->CalcTextSizeA(f->FontSize, FLT_MAX, 0.0f, labels[i].c_str()).x;
  }
  std::vector<float> caps(labels.size(), FLT_MAX);
  {
    std::vector<std::size_t> order(labels.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&widths](std::size_t x, std::size_t y) { return widths[x] < widths[y]; });
    // Crumbs go narrowest first, each capped at an equal share of what is left, with a floor of 40
    // pixels. Widths 30, 200 and 500 in 400 pixels give: share 133, so 30 is kept and 370 is left;
    // share 185, so 200 is capped to 185 and 185 is left; share 185, so 500 is capped to 185.
    float left = std::max(room, 40.0f * labels.size());
    for (std::size_t k = 0; k < order.size(); ++k) {
      const float share = left / static_cast<float>(order.size() - k);
      const std::size_t i = order[k];
      if (widths[i] > share) caps[i] = std::max(share, 40.0f);
      left -= std::min(widths[i], share);
    }
  }
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const bool last = i + 1 == labels.size();
    if (i) {
      ImGui::SameLine(0, 8);
      ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
      ImGui::TextUnformatted("\xe2\x80\xba");  // single right-pointing angle quotation mark
      ImGui::PopStyleColor();
      ImGui::SameLine(0, 8);
    }
    ImFont* font = fontOf(i);
    // fitText shortens a capped label with an ellipsis. Uncapped crumbs pass FLT_MAX and stay
    // whole.
    const std::string shown = fitText(font, labels[i], caps[i]);
    ImVec2 ts = font->CalcTextSizeA(font->FontSize, FLT_MAX, 0.0f, shown.c_str());
    ImVec2 p = ImGui::GetCursorScreenPos();
    ImGui::PushID(static_cast<int>(i));
    bool pressed = ImGui::InvisibleButton("crumb", ImVec2(ts.x + 2 * pad.x, ts.y + 2 * pad.y));
    ImGui::PopID();
    bool hovered = ImGui::IsItemHovered() && !last;
    if (hovered) {
      dl->AddRectFilled(p, ImGui::GetItemRectMax(), ImGui::GetColorU32(ImGuiCol_ButtonHovered), 4);
      ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    }
    dl->AddText(font, font->FontSize, ImVec2(p.x + pad.x, p.y + pad.y), textColor(!last && !hovered),
                shown.c_str());
    if (shown != labels[i] && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", labels[i].c_str());
    // Crumbs are probed by index. The last one has the value "current" and is marked disabled.
    probeLastItem(std::to_string(i), "crumb", labels[i], last ? "current" : "", !last);
    if (pressed && !last) clicked = i;
    // afterCrumb runs after every crumb, the last included, while the cursor is still on the row.
    if (afterCrumb) afterCrumb(i);
  }
  return clicked;
}

// ---------------------------------------------------------------- cards

GridLayout gridLayout(float available, float minWidth, float gap) {
  GridLayout g;
  // Fits as many columns of at least minWidth as the gaps allow, then stretches them. Available
  // 1000, minWidth 240 and gap 16 give floor(1016/256) = 3 columns of (1000 - 32) / 3 ≈ 322.7
  // pixels. A narrow row still gets one column of at least minWidth.
  g.columns = std::max(1, static_cast<int>(std::floor((available + gap) / (minWidth + gap))));
  g.cardWidth = std::max(minWidth, (available - gap * (g.columns - 1)) / g.columns);
  return g;
}

// Pushes id onto both stacks until the destructor. The layout is fixed from the width available
// when the grid starts.
CardGrid::CardGrid(std::string_view id, float minWidth, float gap) : gap_(gap) {
  kit().path.emplace_back(id);
  ImGui::PushID(id.data(), id.data() + id.size());
  layout_ = gridLayout(ImGui::GetContentRegionAvail().x, minWidth, gap);
  ImVec2 p = ImGui::GetCursorScreenPos();
  left_ = p.x;
  rowTop_ = rowBottom_ = p.y;
}

float CardGrid::next() {
  // Each card is expected to end as a single item, as card() does, so the last item's bottom is
  // that card's bottom and the row ends at its tallest card.
  if (index_ > 0) rowBottom_ = std::max(rowBottom_, ImGui::GetItemRectMax().y);
  const int col = index_ % layout_.columns;
  // With 3 columns, index 3 starts the second row gap_ below the first row's bottom.
  if (col == 0 && index_ > 0) rowTop_ = rowBottom_ + gap_;
  ImGui::SetCursorScreenPos(ImVec2(left_ + col * (layout_.cardWidth + gap_), rowTop_));
  ++index_;
  return layout_.cardWidth;
}

CardGrid::~CardGrid() {
  // Moves the cursor under the last row. The Dummy makes ImGui count the grid's full height.
  if (index_ > 0) {
    rowBottom_ = std::max(rowBottom_, ImGui::GetItemRectMax().y);
    ImGui::SetCursorScreenPos(ImVec2(left_, rowBottom_));
    ImGui::Dummy(ImVec2(0, 0));
  }
  if (std::uncaught_exceptions() == 0) ImGui::PopID();  // see ~PathScope
  kit().path.pop_back();
}

namespace {

void drawPicturePlaceholder(ImDrawList* dl, ImVec2 a, ImVec2 b, float rounding) {
  ImU32 top = ImGui::GetColorU32(ImGuiCol_FrameBg);
  // Only the top corners are rounded, so the fill meets the card's rounded top and its straight
  // image edge.
  dl->AddRectFilled(a, b, top, rounding, ImDrawFlags_RoundCornersTop);
  // A small landscape: sun and two hills, centred.
  const float s = std::min(b.x - a.x, b.y - a.y) * 0.28f;
  ImVec2 c((a.x + b.x) / 2, (a.y + b.y) / 2);
  ImU32 col = ImGui::GetColorU32(ImGuiCol_TextDisabled, 0.35f);
  dl->AddCircleFilled(ImVec2(c.x + s * 0.45f, c.y - s * 0.35f), s * 0.16f, col);
  dl->AddTriangleFilled(ImVec2(c.x - s, c.y + s * 0.5f), ImVec2(c.x - s * 0.25f, c.y - s * 0.25f),
                        ImVec2(c.x + s * 0.5f, c.y + s * 0.5f), col);
  dl->AddTriangleFilled(ImVec2(c.x - s * 0.1f, c.y + s * 0.5f), ImVec2(c.x + s * 0.4f, c.y + s * 0.05f),
                        ImVec2(c.x + s, c.y + s * 0.5f), col);
}

void drawFolderIcon(ImDrawList* dl, ImVec2 p, float size, ImU32 col) {
  const float h = size * 0.72f;
  ImVec2 top(p.x, p.y + (size - h) / 2);
  // A tab 42% of the size wide across the top, then the body, which starts at half the tab's
  // height so the two overlap.
  dl->AddRectFilled(top, ImVec2(top.x + size * 0.42f, top.y + h * 0.3f), col, 2);
  dl->AddRectFilled(ImVec2(top.x, top.y + h * 0.16f), ImVec2(top.x + size, top.y + h), col, 3);
}

}  // namespace

CardEvents card(const Card& c, float width) {
  CardEvents ev;
  PathScope scope(c.id);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const bool folder = c.icon == "folder";
  const float pad = 12;
  const float lineH = ImGui::GetTextLineHeight();
  // The picture area is 16:9 of the card width (320 gives 180). Folder cards have no picture and a
  // fixed 64-pixel body. Other bodies are padding, title, a 4-pixel gap, subtitle and padding.
  const float imageH = folder ? 0 : std::round(width * 9.0f / 16.0f);
  const float bodyH = folder ? 64 : pad + lineH + 4 + lineH + pad;
  const ImVec2 a = ImGui::GetCursorScreenPos();
  const ImVec2 b(a.x + width, a.y + imageH + bodyH);
  // One invisible button spans the whole card and takes left and right clicks. Allowing overlap
  // lets the action button drawn later still take the pointer.
  ImGui::InvisibleButton("card", ImVec2(width, imageH + bodyH),
                         ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight);
  ImGui::SetItemAllowOverlap();
  ev.hovered = ImGui::IsItemHovered();
  const ImGuiIO& io = ImGui::GetIO();
  if (ImGui::IsItemClicked(ImGuiMouseButton_Left)) {
    ev.clicked = true;
    ev.ctrl = io.KeyCtrl;
    ev.shift = io.KeyShift;
  }
  if (ImGui::IsItemClicked(ImGuiMouseButton_Right)) ev.rightClicked = true;
  // The id is popped briefly so the card records itself at parent/id rather than id/id. It is
  // pushed back so the scope's destructor pops the right segment.
  kit().path.pop_back();
  // Cards under BeginDisabled (a listing loading) take no clicks; say so, so
  // a script waits instead of clicking into nothing.
  probeLastItem(c.id, "card", c.title, c.subtitle, (ImGui::GetItemFlags() & ImGuiItemFlags_Disabled) == 0);
  kit().path.emplace_back(c.id);
  // Saved now because the spinner and the action button change the last item rect.
  const ImVec2 cardMin = ImGui::GetItemRectMin(), cardMax = ImGui::GetItemRectMax();

  const float rounding = 10;
  bool cut = false;
  ImVec4 bg = ImGui::GetStyleColorVec4(ImGuiCol_ChildBg);
  if (ev.hovered) bg = shade(bg, 1.35f);
  // Dimmed cards draw their background, picture and folder icon at 45% alpha.
  const float alpha = c.dimmed ? 0.45f : 1.0f;
  bg.w *= alpha;
  dl->AddRectFilled(a, b, ImGui::GetColorU32(bg), rounding);
  if (!folder) {
    ImVec2 ib(b.x, a.y + imageH);
    if (c.image) {
      // Cover the area: crop the picture's overflow.
      const float areaAspect = width / imageH;
      ImVec2 uv0(0, 0), uv1(1, 1);
      // Cover crop: in a 16:9 area (about 1.778), a picture with aspect 2.0 keeps 0.889 of its
      // width, so uv.x runs from about 0.056 to 0.944. A taller picture is cropped top and bottom
      // the same way.
      if (c.imageAspect > areaAspect) {
        float keep = areaAspect / c.imageAspect;
        uv0.x = (1 - keep) / 2;
        uv1.x = 1 - uv0.x;
      } else if (c.imageAspect > 0) {
        float keep = c.imageAspect / areaAspect;
        uv0.y = (1 - keep) / 2;
        uv1.y = 1 - uv0.y;
      }
      dl->AddImageRounded(c.image, a, ib, uv0, uv1, ImGui::GetColorU32(ImVec4(1, 1, 1, alpha)), rounding,
                          ImDrawFlags_RoundCornersTop);
    } else {
      drawPicturePlaceholder(dl, a, ib, rounding);
    }
    if (c.loading) {
      // Centres a 24-pixel spinner on the picture area.
      ImGui::SetCursorScreenPos(ImVec2((a.x + b.x) / 2 - 12, a.y + imageH / 2 - 12));
      spinner("loading", 24);
    }
    float ty = a.y + imageH + pad;
    const float room = width - 2 * pad;
    ImGui::PushFont(kit().fonts.bold ? kit().fonts.bold : ImGui::GetFont());
    const std::string title = fitText(ImGui::GetFont(), c.title, room);
    dl->AddText(ImVec2(a.x + pad, ty), textColor(), title.c_str());
    ImGui::PopFont();
    const std::string subtitle = fitText(ImGui::GetFont(), c.subtitle, room);
    dl->AddText(ImVec2(a.x + pad, ty + lineH + 4), textColor(true), subtitle.c_str());
    cut = title != c.title || subtitle != c.subtitle;
    if (!c.actionLabel.empty()) {
      const float bw = buttonWidth(c.actionLabel);
      ImGui::SetCursorScreenPos(ImVec2(b.x - pad - bw, a.y + imageH - ImGui::GetFrameHeight() - 14 - 8));
      // The action button exists only while the pointer is over the card, so it is probed and
      // clickable only then.
      if (ev.hovered || ImGui::IsMouseHoveringRect(a, b)) {
        ev.actionClicked = button("action", c.actionLabel, {ButtonKind::Primary});
      }
    }
  } else {
    const float icon = 28;
    drawFolderIcon(dl, ImVec2(a.x + 16, a.y + (bodyH - icon) / 2), icon, primaryColor(0.85f * alpha));
    const float tx = a.x + 16 + icon + 14;
    const float room = b.x - pad - tx;
    ImGui::PushFont(kit().fonts.bold ? kit().fonts.bold : ImGui::GetFont());
    const bool twoLines = !c.subtitle.empty();
    float ty = a.y + (bodyH - (twoLines ? 2 * lineH + 2 : lineH)) / 2;
    const std::string title = fitText(ImGui::GetFont(), c.title, room);
    dl->AddText(ImVec2(tx, ty), textColor(), title.c_str());
    ImGui::PopFont();
    const std::string subtitle = fitText(ImGui::GetFont(), c.subtitle, room);
    if (twoLines) dl->AddText(ImVec2(tx, ty + lineH + 2), textColor(true), subtitle.c_str());
    cut = title != c.title || subtitle != c.subtitle;
  }
  // A name cut short shows whole under the pointer.
  if (cut && ev.hovered) {
    // Shows the title, with the subtitle on a second line when there is one.
    ImGui::SetTooltip("%s", c.subtitle.empty() ? c.title.c_str() : (c.title + "\n" + c.subtitle).c_str());
  }
  // Outline precedence: selected beats a hovered drop target, which beats the plain border.
  if (c.selected) {
    dl->AddRect(a, b, primaryColor(), rounding, 0, 2.5f);
  } else if (c.dropTarget && ImGui::IsMouseHoveringRect(a, b)) {
    dl->AddRect(a, b, primaryColor(0.8f), rounding, 0, 2.0f);
  } else {
    dl->AddRect(a, b, ImGui::GetColorU32(ImGuiCol_Border), rounding);
  }
  // Leave the cursor below the card as if it were one item.
  ImGui::SetCursorScreenPos(cardMin);
  // A Dummy of the card's size at cardMin makes the whole card the last item, which CardGrid::next
  // reads.
  ImGui::Dummy(ImVec2(cardMax.x - cardMin.x, cardMax.y - cardMin.y));
  return ev;
}

std::string fitText(ImFont* font, std::string_view text, float maxWidth) {
  auto width = [font](std::string_view t) {
    return font->CalcTextSizeA(font->FontSize, FLT_MAX, 0.0f, t.data(), t.data() + t.size()).x;
  };
  // Text that fits is returned unchanged. Otherwise the search uses the room left beside
  // kEllipsis.
  if (width(text) <= maxWidth) return std::string(text);
  static constexpr std::string_view kEllipsis = "\xe2\x80\xa6";
  const float room = maxWidth - width(kEllipsis);
  // Longest prefix that fits; binary search over byte counts, then back to a
  // character boundary.
  std::size_t lo = 0, hi = text.size();
  while (lo < hi) {
    // mid rounds up, so lo always grows and the loop ends with lo as the longest fitting byte
    // count. If not even the ellipsis fits, lo is 0 and only kEllipsis is returned.
    std::size_t mid = (lo + hi + 1) / 2;
    if (width(text.substr(0, mid)) <= room) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  while (lo > 0 && lo < text.size() && (static_cast<unsigned char>(text[lo]) & 0xC0) == 0x80) --lo;
  // The step back over UTF-8 continuation bytes (10xxxxxx) above makes the cut fall at the start
  // of a character.
  std::string out(text.substr(0, lo));
  while (!out.empty() && out.back() == ' ') out.pop_back();
  // Trailing spaces were dropped so the ellipsis sits against the word. "My project" cut after "My
  // " gives "My" followed by kEllipsis.
  return out + std::string(kEllipsis);
}

bool beginContextMenu(std::string_view id) {
  std::string sid(id);
  // Opens on ImGui's default right-click over the last item. Only the kit path gets the segment,
  // since ImGui takes the popup's id from the string itself.
  if (!ImGui::BeginPopupContextItem(sid.c_str())) return false;
  kit().path.push_back(sid);
  return true;
}

// Call only when beginContextMenu returned true. The path is popped before the popup ends.
void endContextMenu() {
  kit().path.pop_back();
  ImGui::EndPopup();
}

bool menuItem(std::string_view id, std::string_view label, bool enabled) {
  std::string l = str(label) + "##" + str(id);
  // The "##id" suffix keeps ImGui's id stable when the label changes. A disabled item is shown but
  // never reports a click.
  bool clicked = ImGui::MenuItem(l.c_str(), nullptr, false, enabled);
  probeLastItem(id, "menuItem", label, {}, enabled);
  return clicked;
}

void menuSeparator() { ImGui::Separator(); }

// Drawn entirely into the window's draw list: the bar takes no layout space and submits no item,
// so the caller places content below it. The logo is a 40-pixel square centred vertically, and it
// pushes the title right by 52 pixels.
void appToolbar(ImVec2 origin, float width, ImTextureID logo, float h) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(origin, ImVec2(origin.x + width, origin.y + h), ImGui::GetColorU32(ImGuiCol_MenuBarBg));
  dl->AddLine(ImVec2(origin.x, origin.y + h - 1), ImVec2(origin.x + width, origin.y + h - 1),
              ImGui::GetColorU32(ImGuiCol_Border));
  float x = origin.x + 20;
  if (logo) {
    dl->AddImage(logo, ImVec2(x, origin.y + (h - 40) / 2), ImVec2(x + 40, origin.y + (h + 40) / 2));
    x += 52;
  }
  ImGui::PushFont(kit().fonts.bold ? kit().fonts.bold : ImGui::GetFont());
  dl->AddText(ImVec2(x, origin.y + (h - ImGui::GetFontSize()) / 2), ImGui::GetColorU32(ImGuiCol_Text),
              "Quillora Studio");
  ImGui::PopFont();
}

// Two cubic curves from the left corner to the right corner form the outline, with a filled pupil
// in the middle. A closed eye adds a diagonal slash. textField passes its revealed state as open.
void drawEyeIcon(ImDrawList* dl, ImVec2 c, float size, ImU32 color, bool open) {
  const float w = size / 2, h = size * 0.42f;
  ImVec2 l(c.x - w, c.y), r(c.x + w, c.y);
  dl->AddBezierCubic(l, ImVec2(c.x - w * 0.5f, c.y - h), ImVec2(c.x + w * 0.5f, c.y - h), r, color, 1.6f, 16);
  dl->AddBezierCubic(l, ImVec2(c.x - w * 0.5f, c.y + h), ImVec2(c.x + w * 0.5f, c.y + h), r, color, 1.6f, 16);
  dl->AddCircleFilled(c, size * 0.16f, color, 16);
  if (!open) dl->AddLine(ImVec2(c.x - w * 0.8f, c.y + h * 0.95f), ImVec2(c.x + w * 0.8f, c.y - h * 0.95f), color, 1.8f);
}

}  // namespace q::ui
