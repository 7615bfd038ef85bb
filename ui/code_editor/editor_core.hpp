// The editing logic of the code editor, apart from drawing: cursor and
// selection as byte offsets, the usual keyboard moves and edits, find,
// breakpoints and the running-line marker. Every change of the text goes
// through one replacement and is reported to `onEdit`.
#pragma once
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "ui/code_editor/text_buffer.hpp"
#include "ui/code_editor/tokenizer.hpp"

namespace q::ui::code {

// Where a change came from: typing, or the shared undo history replaying.
enum class EditSource { user, undo, redo };

// What a studio keeps per item when it shows another one.
struct ViewState {
  std::size_t cursor = 0, anchor = 0;
  float scrollX = 0, scrollY = 0;
};

class EditorCore {
 public:
  EditorCore();
  const TextBuffer& buffer() const { return buf_; }
  const std::string& text() const { return buf_.text(); }
  // Replaces the whole text without reporting an edit (a model switch or an
  // update from elsewhere); keeps the cursor where it still fits.
  void setText(std::string text);
  void setLanguage(Language lang) { hl_.setLanguage(lang); }
  Highlighter& highlighter() { return hl_; }

  bool readOnly = false;
  int tabSize = 2;
  std::function<void(const TextEdit&, EditSource)> onEdit;

  // ---- cursor and selection (byte offsets; moves keep UTF-8 sequences whole)
  std::size_t cursor() const { return cursor_; }
  std::size_t anchor() const { return anchor_; }
  void setCursor(std::size_t offset, bool select = false);
  bool hasSelection() const { return cursor_ != anchor_; }
  std::pair<std::size_t, std::size_t> selection() const;
  std::string selectedText() const;
  void selectAll();
  std::size_t cursorLine() const { return buf_.lineOf(cursor_); }
  std::size_t cursorColumn() const { return cursor_ - buf_.lineStart(cursorLine()); }

  void moveLeft(bool select);
  void moveRight(bool select);
  void moveUp(bool select, std::size_t lines = 1);
  void moveDown(bool select, std::size_t lines = 1);
  // Home goes to the first non-blank character, then to the line start.
  void moveHome(bool select);
  void moveEnd(bool select);
  void moveWordLeft(bool select);
  void moveWordRight(bool select);
  void moveDocStart(bool select);
  void moveDocEnd(bool select);

  // ---- edits: each false (nothing changed) when read-only or empty
  bool insert(std::string_view text);
  bool backspace();
  bool deleteForward();
  bool deleteWordLeft();
  // Newline keeping the line's indentation, one step more after an opening
  // bracket or a Lua block opener.
  bool newline();
  // Tab indents the selected lines (or inserts spaces to the next stop);
  // Shift+Tab takes one step of indentation away.
  bool indent();
  bool unindent();
  std::string cut();

  // Applies a change from the shared undo history as one edit.
  bool applyExternal(const TextEdit& edit, EditSource source);

  // ---- find: selects the next (or previous) match from the cursor, wrapping.
  bool find(std::string_view query, bool forward = true, bool matchCase = false);

  // ---- margins (0-based lines)
  std::set<std::size_t> breakpoints;
  std::optional<std::size_t> runningLine;

  ViewState viewState(float scrollX, float scrollY) const { return {cursor_, anchor_, scrollX, scrollY}; }
  void restore(const ViewState& v);

 private:
  bool replaceRange(std::size_t from, std::size_t to, std::string_view text, EditSource source = EditSource::user);
  std::size_t prevChar(std::size_t off) const;
  std::size_t nextChar(std::size_t off) const;
  std::size_t wordLeft(std::size_t off) const;
  std::size_t wordRight(std::size_t off) const;
  void moveTo(std::size_t off, bool select, bool keepColumn = false);
  TextBuffer buf_;
  Highlighter hl_;
  std::size_t cursor_ = 0, anchor_ = 0;
  std::optional<std::size_t> wantedColumn_;
};

}  // namespace q::ui::code
