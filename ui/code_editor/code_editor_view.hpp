// The code editor drawn on an ImGui draw list: line numbers, a breakpoint
// margin, highlighted text, cursor and selection, a find bar. Only the
// visible lines are tokenized and drawn. Keys and text reach it while it has
// the focus; Ctrl+Z/Ctrl+Y do nothing here (the studio's shared history owns
// undo).
#pragma once
#include <imgui.h>

#include <optional>
#include <string>

#include "ui/code_editor/editor_core.hpp"

namespace q::ui::code {

struct EditorTheme {
  ImU32 background, foreground, selection, currentLine, cursor, whitespace, lineNumber, lineNumberActive, margin,
      breakpoint, breakpointHover, runningLine, findMatch;
  ImU32 tokens[12];  // by TokenKind
};
// The dark theme of the code editor ("colorTheme").
const EditorTheme& colorTheme();

class CodeEditorView {
 public:
  struct Result {
    // A click in the breakpoint margin: the 0-based line.
    std::optional<std::size_t> toggleBreakpoint;
    bool focused = false;
    bool changed = false;
  };
  // Draws and handles input inside [origin, origin + size).
  Result draw(const char* id, EditorCore& core, ImVec2 origin, ImVec2 size);

  void openSearchBox();
  bool searchOpen() const { return searchOpen_; }
  // Scrolls so that the cursor shows, on the next frame.
  void revealCursor() { reveal_ = true; }
  void focus() { focusNext_ = true; }
  float scrollX = 0, scrollY = 0;
  float fontSize = 14;

 private:
  void handleKeys(EditorCore& core, Result& r, float pageLines);
  void drawSearch(EditorCore& core, ImVec2 origin, float width);
  bool searchOpen_ = false, searchFocus_ = false, reveal_ = false, focusNext_ = false;
  char query_[256] = {};
  bool dragging_ = false, notFound_ = false;
  double blinkStart_ = 0;
};

}  // namespace q::ui::code
