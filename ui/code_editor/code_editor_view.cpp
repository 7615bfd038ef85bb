#include "ui/code_editor/code_editor_view.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "ui/kit.hpp"

namespace q::ui::code {

namespace {

ImU32 rgba(unsigned r, unsigned g, unsigned b, unsigned a = 255) { return IM_COL32(r, g, b, a); }

void appendUtf8(std::string& out, unsigned c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool pressed(ImGuiKey_ key) { return ImGui::IsKeyPressed(ImGui::GetKeyIndex(key), true); }

ImFont* editorFont() {
  ImFont* f = kit().fonts.mono;
  return f ? f : ImGui::GetFont();
}

// Width of a line's prefix, with tabs as two spaces.
float textWidth(ImFont* font, float size, std::string_view s) {
  if (s.empty()) return 0;
  return font->CalcTextSizeA(size, 1e9f, 0, s.data(), s.data() + s.size()).x;
}

// The byte column under x in a line.
std::size_t columnAt(ImFont* font, float size, std::string_view line, float x) {
  float acc = 0;
  std::size_t k = 0;
  while (k < line.size()) {
    std::size_t n = 1;
    while (k + n < line.size() && (static_cast<unsigned char>(line[k + n]) & 0xC0) == 0x80) ++n;
    const float w = textWidth(font, size, line.substr(k, n));
    if (acc + w / 2 > x) break;
    acc += w;
    k += n;
  }
  return k;
}

}  // namespace

const EditorTheme& colorTheme() {
  static const EditorTheme t = [] {
    EditorTheme e{};
    e.background = rgba(0x0c, 0x0c, 0x0f);
    e.foreground = rgba(0xEE, 0xEE, 0xEE);
    e.selection = rgba(0x80, 0x60, 0x40, 0x99);
    e.currentLine = rgba(0x60, 0x40, 0x20, 0x33);
    e.cursor = rgba(0xFF, 0xFF, 0xFF);
    e.whitespace = rgba(0xCC, 0xCC, 0xCC, 0x1A);
    e.lineNumber = rgba(0x6e, 0x70, 0x78);
    e.lineNumberActive = rgba(0xc8, 0xc8, 0xc8);
    e.margin = rgba(0x12, 0x12, 0x16);
    e.breakpoint = rgba(0xe5, 0x39, 0x35);
    e.breakpointHover = rgba(0xe5, 0x39, 0x35, 0x60);
    e.runningLine = rgba(0xd4, 0xb1, 0x06, 0x50);
    e.findMatch = rgba(0x51, 0x5c, 0x6a, 0xb0);
    const ImU32 tokens[12] = {
        e.foreground,                // text
        rgba(0xc5, 0x86, 0xc0),      // keyword
        rgba(0x9c, 0xdc, 0xfe),      // identifier
        rgba(0xb5, 0xce, 0xa8),      // number
        rgba(0xce, 0x91, 0x78),      // string
        rgba(0x6a, 0x99, 0x55),      // comment
        rgba(0x5f, 0x9e, 0xa0),      // doc comment
        rgba(0xd4, 0xd4, 0xd4),      // operator
        rgba(0xa0, 0xa0, 0xa0),      // punctuation
        rgba(0x4e, 0xc9, 0xb0),      // key
        rgba(0x56, 0x9c, 0xd6),      // constant
        rgba(0xc5, 0x86, 0xc0),      // preprocessor
    };
    std::copy(std::begin(tokens), std::end(tokens), e.tokens);
    return e;
  }();
  return t;
}

void CodeEditorView::openSearchBox() {
  searchOpen_ = true;
  searchFocus_ = true;
}

CodeEditorView::Result CodeEditorView::draw(const char* id, EditorCore& core, ImVec2 origin, ImVec2 size) {
  Result r;
  const EditorTheme& th = colorTheme();
  ImFont* font = editorFont();
  const float fs = fontSize;
  const float lineH = std::floor(fs * 1.35f);
  const float charW = textWidth(font, fs, "0");
  const TextBuffer& buf = core.buffer();
  char digits[32];
  const int numW = std::snprintf(digits, sizeof digits, "%zu", buf.lineCount());
  const float glyphW = lineH;
  const float numbersW = charW * static_cast<float>(std::max(numW, 3)) + 8;
  const float gutter = glyphW + numbersW + 6;
  float top = origin.y;
  if (searchOpen_) {
    drawSearch(core, origin, size.x);
    top += ImGui::GetFrameHeightWithSpacing();
  }
  const ImVec2 area(origin.x, top);
  const ImVec2 areaSize(size.x, std::max(0.0f, origin.y + size.y - top));
  if (areaSize.x <= gutter || areaSize.y <= 0) return r;

  ImGui::SetCursorScreenPos(area);
  ImGui::PushID(id);
  ImGui::InvisibleButton("##text", areaSize, ImGuiButtonFlags_MouseButtonLeft);
  const bool hovered = ImGui::IsItemHovered();
  if (focusNext_) {
    ImGui::SetKeyboardFocusHere(-1);
    focusNext_ = false;
  }
  if (ImGui::IsItemActivated()) ImGui::SetKeyboardFocusHere(-1);
  r.focused = ImGui::IsItemFocused();
  ImGuiIO& io = ImGui::GetIO();
  const float visibleLines = areaSize.y / lineH;

  // Scrolling: the wheel, and one screen beyond the last line.
  if (hovered) {
    scrollY -= io.MouseWheel * lineH * 3;
    scrollX -= io.MouseWheelH * charW * 6;
  }
  const float maxScrollY = std::max(0.0f, static_cast<float>(buf.lineCount() - 1) * lineH);
  scrollY = std::clamp(scrollY, 0.0f, maxScrollY);
  scrollX = std::max(0.0f, scrollX);

  // Mouse: the margin toggles breakpoints; text places the cursor.
  const ImVec2 mouse = io.MousePos;
  auto lineAtMouse = [&] {
    const float y = mouse.y - area.y + scrollY;
    return std::min(static_cast<std::size_t>(std::max(0.0f, y / lineH)), buf.lineCount() - 1);
  };
  auto offsetAtMouse = [&] {
    const std::size_t line = lineAtMouse();
    const float x = mouse.x - area.x - gutter + scrollX;
    return buf.lineStart(line) + columnAt(font, fs, buf.line(line), x);
  };
  if (ImGui::IsItemClicked(ImGuiMouseButton_Left)) {
    if (mouse.x < area.x + glyphW) {
      const float y = mouse.y - area.y + scrollY;
      const std::size_t line = static_cast<std::size_t>(std::max(0.0f, y / lineH));
      if (line < buf.lineCount()) r.toggleBreakpoint = line;
    } else if (mouse.x >= area.x + gutter) {
      core.setCursor(offsetAtMouse(), io.KeyShift);
      if (io.MouseClickedCount[0] == 2) {
        core.moveWordLeft(false);
        core.moveWordRight(true);
      }
      dragging_ = true;
    }
  }
  if (dragging_) {
    if (ImGui::IsMouseDown(ImGuiMouseButton_Left)) {
      core.setCursor(offsetAtMouse(), true);
    } else {
      dragging_ = false;
    }
  }

  if (r.focused) {
    handleKeys(core, r, visibleLines);
    io.WantTextInput = true;
  }

  // Keep the cursor in view after it moved by keys.
  if (reveal_) {
    reveal_ = false;
    const float cy = static_cast<float>(core.cursorLine()) * lineH;
    if (cy < scrollY) scrollY = cy;
    if (cy + lineH > scrollY + areaSize.y) scrollY = cy + lineH - areaSize.y;
    const std::size_t ls = buf.lineStart(core.cursorLine());
    const float cx = textWidth(font, fs, std::string_view(buf.text()).substr(ls, core.cursor() - ls));
    const float textW = areaSize.x - gutter - charW;
    if (cx < scrollX) scrollX = std::max(0.0f, cx - charW * 4);
    if (cx > scrollX + textW) scrollX = cx - textW + charW * 4;
    scrollY = std::clamp(scrollY, 0.0f, maxScrollY);
  }

  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 end(area.x + areaSize.x, area.y + areaSize.y);
  dl->PushClipRect(area, end, true);
  dl->AddRectFilled(area, end, th.background);
  dl->AddRectFilled(area, ImVec2(area.x + gutter - 4, end.y), th.margin);

  const std::size_t first = static_cast<std::size_t>(scrollY / lineH);
  const std::size_t last = std::min(buf.lineCount(), first + static_cast<std::size_t>(visibleLines) + 2);
  const auto [selA, selB] = core.selection();
  const std::size_t curLine = core.cursorLine();
  const bool marginHover = hovered && mouse.x < area.x + glyphW;
  const std::size_t hoverLine = marginHover ? lineAtMouse() : static_cast<std::size_t>(-1);
  const float textX = area.x + gutter - scrollX;
  Highlighter& hl = core.highlighter();

  for (std::size_t line = first; line < last; ++line) {
    const float y = area.y + static_cast<float>(line) * lineH - scrollY;
    const std::string_view text = buf.line(line);
    const std::size_t ls = buf.lineStart(line);
    if (core.runningLine && *core.runningLine == line) {
      dl->AddRectFilled(ImVec2(area.x, y), ImVec2(end.x, y + lineH), th.runningLine);
    } else if (line == curLine && !core.hasSelection()) {
      dl->AddRectFilled(ImVec2(area.x + gutter - 4, y), ImVec2(end.x, y + lineH), th.currentLine);
    }
    // Selection on this line.
    const std::size_t le = ls + text.size();
    if (selA != selB && selA <= le && selB >= ls) {
      const std::size_t a = std::max(selA, ls) - ls, b = std::min(selB, le) - ls;
      const float x0 = textX + textWidth(font, fs, text.substr(0, a));
      float x1 = textX + textWidth(font, fs, text.substr(0, b));
      if (selB > le) x1 += charW * 0.5f;  // the newline is selected too
      dl->AddRectFilled(ImVec2(std::max(x0, area.x + gutter), y), ImVec2(x1, y + lineH), th.selection);
    }
    // Margin: hover mark, breakpoint, number.
    const ImVec2 dot(area.x + glyphW * 0.5f, y + lineH * 0.5f);
    if (core.breakpoints.count(line)) {
      dl->AddCircleFilled(dot, lineH * 0.3f, th.breakpoint);
    } else if (line == hoverLine) {
      dl->AddCircleFilled(dot, lineH * 0.3f, th.breakpointHover);
    }
    const int n = std::snprintf(digits, sizeof digits, "%zu", line + 1);
    const float nw = charW * static_cast<float>(n);
    dl->AddText(font, fs, ImVec2(area.x + glyphW + numbersW - nw - 4, y + (lineH - fs) * 0.5f),
                line == curLine ? th.lineNumberActive : th.lineNumber, digits, digits + n);
    // Highlighted text, clipped to the text area.
    dl->PushClipRect(ImVec2(area.x + gutter, area.y), end, true);
    float x = textX;
    for (const Token& t : hl.tokens(buf, line)) {
      const std::string_view s = text.substr(t.start, t.length);
      const float w = textWidth(font, fs, s);
      if (x + w >= area.x + gutter && x <= end.x) {
        dl->AddText(font, fs, ImVec2(x, y + (lineH - fs) * 0.5f), th.tokens[static_cast<int>(t.kind)], s.data(),
                    s.data() + s.size());
      }
      x += w;
      if (x > end.x) break;
    }
    if (r.focused && line == curLine) {
      const double t = ImGui::GetTime() - blinkStart_;
      if (std::fmod(t, 1.0) < 0.6) {
        const float cx = textX + textWidth(font, fs, text.substr(0, core.cursor() - ls));
        dl->AddLine(ImVec2(cx, y + 1), ImVec2(cx, y + lineH - 1), th.cursor, 1.5f);
      }
    }
    dl->PopClipRect();
  }
  dl->PopClipRect();
  if (marginHover && hoverLine < buf.lineCount()) ImGui::SetTooltip("Toggle breakpoint");
  ImGui::PopID();
  return r;
}

void CodeEditorView::handleKeys(EditorCore& core, Result& r, float pageLines) {
  ImGuiIO& io = ImGui::GetIO();
  const bool ctrl = io.KeyCtrl, shift = io.KeyShift;
  const std::size_t cursorBefore = core.cursor();
  const std::size_t page = static_cast<std::size_t>(std::max(1.0f, pageLines - 1));
  auto edited = [&](bool b) { r.changed |= b; };

  if (pressed(ImGuiKey_LeftArrow)) ctrl ? core.moveWordLeft(shift) : core.moveLeft(shift);
  if (pressed(ImGuiKey_RightArrow)) ctrl ? core.moveWordRight(shift) : core.moveRight(shift);
  if (pressed(ImGuiKey_UpArrow)) {
    if (ctrl) scrollY -= fontSize;
    else core.moveUp(shift);
  }
  if (pressed(ImGuiKey_DownArrow)) {
    if (ctrl) scrollY += fontSize;
    else core.moveDown(shift);
  }
  if (pressed(ImGuiKey_PageUp)) core.moveUp(shift, page);
  if (pressed(ImGuiKey_PageDown)) core.moveDown(shift, page);
  if (pressed(ImGuiKey_Home)) ctrl ? core.moveDocStart(shift) : core.moveHome(shift);
  if (pressed(ImGuiKey_End)) ctrl ? core.moveDocEnd(shift) : core.moveEnd(shift);
  if (pressed(ImGuiKey_Backspace)) edited(ctrl ? core.deleteWordLeft() : core.backspace());
  if (pressed(ImGuiKey_Delete)) {
    if (shift && core.hasSelection()) {
      ImGui::SetClipboardText(core.selectedText().c_str());
      edited(!core.cut().empty());
    } else {
      edited(core.deleteForward());
    }
  }
  if (pressed(ImGuiKey_Enter) || pressed(ImGuiKey_KeyPadEnter)) edited(core.newline());
  if (pressed(ImGuiKey_Tab)) edited(shift ? core.unindent() : core.indent());
  if (ctrl && pressed(ImGuiKey_A)) core.selectAll();
  if (ctrl && (pressed(ImGuiKey_C) || pressed(ImGuiKey_Insert)) && core.hasSelection())
    ImGui::SetClipboardText(core.selectedText().c_str());
  if (ctrl && pressed(ImGuiKey_X) && core.hasSelection()) {
    ImGui::SetClipboardText(core.selectedText().c_str());
    edited(!core.cut().empty());
  }
  if ((ctrl && pressed(ImGuiKey_V)) || (shift && pressed(ImGuiKey_Insert))) {
    if (const char* clip = ImGui::GetClipboardText()) {
      std::string t(clip);
      t.erase(std::remove(t.begin(), t.end(), '\r'), t.end());
      edited(core.insert(t));
    }
  }
  if (pressed(ImGuiKey_Escape)) searchOpen_ = false;
  // Ctrl+Z and Ctrl+Y are left to the studio's shortcuts.

  // Typed text (not while Ctrl is held: those are commands).
  if (!ctrl && !io.KeyAlt) {
    std::string typed;
    for (ImWchar c : io.InputQueueCharacters) {
      if (c == '\t' || c == '\r' || c == '\n' || c < 0x20 || c == 0x7f) continue;
      appendUtf8(typed, c);
    }
    if (!typed.empty()) edited(core.insert(typed));
  }
  io.InputQueueCharacters.resize(0);
  if (core.cursor() != cursorBefore || r.changed) {
    reveal_ = true;
    blinkStart_ = ImGui::GetTime();
  }
}

void CodeEditorView::drawSearch(EditorCore& core, ImVec2 origin, float width) {
  ImGui::SetCursorScreenPos(ImVec2(origin.x + 4, origin.y + 2));
  ImGui::PushID("search");
  ImGui::SetNextItemWidth(std::max(80.0f, width - 190));
  if (searchFocus_) {
    ImGui::SetKeyboardFocusHere();
    searchFocus_ = false;
  }
  const bool enter = ImGui::InputTextWithHint("##query", "Find", query_, sizeof query_,
                                              ImGuiInputTextFlags_EnterReturnsTrue);
  ImGui::SameLine();
  if (ImGui::Button("Prev")) notFound_ = !core.find(query_, false);
  ImGui::SameLine();
  if (ImGui::Button("Next") || enter) {
    notFound_ = !core.find(query_, !ImGui::GetIO().KeyShift);
    if (enter) ImGui::SetKeyboardFocusHere(-1);
  }
  ImGui::SameLine();
  if (ImGui::Button("Close")) searchOpen_ = false;
  if (notFound_) {
    ImGui::SameLine();
    ImGui::TextUnformatted("No results");
  }
  if (core.hasSelection()) reveal_ = true;
  ImGui::PopID();
}

}  // namespace q::ui::code
