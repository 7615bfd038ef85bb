#include "ui/code_editor/editor_core.hpp"

#include <algorithm>
#include <cctype>

namespace q::ui::code {

namespace {
bool isCont(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
bool isWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || (static_cast<unsigned char>(c) & 0x80); }
bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view leadingBlanks(std::string_view line) {
  std::size_t k = 0;
  while (k < line.size() && isBlank(line[k])) ++k;
  return line.substr(0, k);
}

bool opensBlock(std::string_view line) {
  const std::size_t e = line.find_last_not_of(" \t");
  if (e == std::string_view::npos) return false;
  line = line.substr(0, e + 1);
  const char c = line.back();
  if (c == '{' || c == '(' || c == '[') return true;
  for (std::string_view w : {"then", "do", "else", "repeat"}) {
    if (line.size() >= w.size() && line.substr(line.size() - w.size()) == w &&
        (line.size() == w.size() || !isWordChar(line[line.size() - w.size() - 1])))
      return true;
  }
  // "function name(args)" or "= function(args)" ending the line.
  return c == ')' && line.find("function") != std::string_view::npos && line.find(" end") == std::string_view::npos;
}

bool equalsFolded(std::string_view a, std::string_view b) {
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (std::tolower(static_cast<unsigned char>(a[k])) != std::tolower(static_cast<unsigned char>(b[k]))) return false;
  }
  return true;
}
}  // namespace

EditorCore::EditorCore() = default;

void EditorCore::setText(std::string text) {
  buf_.setText(std::move(text));
  hl_.invalidateFrom(0);
  cursor_ = std::min(cursor_, buf_.size());
  anchor_ = std::min(anchor_, buf_.size());
  // Offsets may now fall inside a UTF-8 sequence.
  while (cursor_ > 0 && cursor_ < buf_.size() && isCont(buf_.text()[cursor_])) --cursor_;
  anchor_ = cursor_;
}

void EditorCore::restore(const ViewState& v) {
  setCursor(std::min(v.anchor, buf_.size()));
  setCursor(std::min(v.cursor, buf_.size()), true);
}

std::pair<std::size_t, std::size_t> EditorCore::selection() const {
  return {std::min(cursor_, anchor_), std::max(cursor_, anchor_)};
}

std::string EditorCore::selectedText() const {
  const auto [a, b] = selection();
  return buf_.text().substr(a, b - a);
}

void EditorCore::selectAll() {
  anchor_ = 0;
  cursor_ = buf_.size();
}

void EditorCore::setCursor(std::size_t offset, bool select) { moveTo(std::min(offset, buf_.size()), select); }

void EditorCore::moveTo(std::size_t off, bool select, bool keepColumn) {
  cursor_ = off;
  if (!select) anchor_ = off;
  if (!keepColumn) wantedColumn_.reset();
}

std::size_t EditorCore::prevChar(std::size_t off) const {
  if (off == 0) return 0;
  --off;
  while (off > 0 && isCont(buf_.text()[off])) --off;
  return off;
}

std::size_t EditorCore::nextChar(std::size_t off) const {
  if (off >= buf_.size()) return buf_.size();
  ++off;
  while (off < buf_.size() && isCont(buf_.text()[off])) ++off;
  return off;
}

std::size_t EditorCore::wordLeft(std::size_t off) const {
  const std::string& t = buf_.text();
  while (off > 0 && isBlank(t[off - 1])) --off;
  if (off > 0 && t[off - 1] == '\n') return off - 1;
  if (off > 0 && isWordChar(t[off - 1])) {
    while (off > 0 && isWordChar(t[off - 1])) --off;
  } else if (off > 0) {
    while (off > 0 && !isWordChar(t[off - 1]) && !isBlank(t[off - 1]) && t[off - 1] != '\n') --off;
  }
  return off;
}

std::size_t EditorCore::wordRight(std::size_t off) const {
  const std::string& t = buf_.text();
  const std::size_t n = t.size();
  if (off < n && t[off] == '\n') return off + 1;
  if (off < n && isWordChar(t[off])) {
    while (off < n && isWordChar(t[off])) ++off;
  } else if (off < n && !isBlank(t[off])) {
    while (off < n && !isWordChar(t[off]) && !isBlank(t[off]) && t[off] != '\n') ++off;
  }
  while (off < n && isBlank(t[off])) ++off;
  return off;
}

void EditorCore::moveLeft(bool select) {
  if (hasSelection() && !select) return moveTo(selection().first, false);
  moveTo(prevChar(cursor_), select);
}

void EditorCore::moveRight(bool select) {
  if (hasSelection() && !select) return moveTo(selection().second, false);
  moveTo(nextChar(cursor_), select);
}

void EditorCore::moveUp(bool select, std::size_t lines) {
  const std::size_t line = cursorLine();
  if (!wantedColumn_) wantedColumn_ = cursorColumn();
  if (line == 0) return moveTo(0, select, true);
  const std::size_t target = line > lines ? line - lines : 0;
  std::size_t off = buf_.lineStart(target) + std::min(*wantedColumn_, buf_.line(target).size());
  while (off > buf_.lineStart(target) && off < buf_.size() && isCont(buf_.text()[off])) --off;
  moveTo(off, select, true);
}

void EditorCore::moveDown(bool select, std::size_t lines) {
  const std::size_t line = cursorLine();
  if (!wantedColumn_) wantedColumn_ = cursorColumn();
  if (line + 1 >= buf_.lineCount()) return moveTo(buf_.size(), select, true);
  const std::size_t target = std::min(line + lines, buf_.lineCount() - 1);
  std::size_t off = buf_.lineStart(target) + std::min(*wantedColumn_, buf_.line(target).size());
  while (off > buf_.lineStart(target) && off < buf_.size() && isCont(buf_.text()[off])) --off;
  moveTo(off, select, true);
}

void EditorCore::moveHome(bool select) {
  const std::size_t line = cursorLine();
  const std::size_t start = buf_.lineStart(line);
  const std::size_t firstText = start + leadingBlanks(buf_.line(line)).size();
  moveTo(cursor_ == firstText ? start : firstText, select);
}

void EditorCore::moveEnd(bool select) { moveTo(buf_.lineEnd(cursorLine()), select); }
void EditorCore::moveWordLeft(bool select) { moveTo(wordLeft(cursor_), select); }
void EditorCore::moveWordRight(bool select) { moveTo(wordRight(cursor_), select); }
void EditorCore::moveDocStart(bool select) { moveTo(0, select); }
void EditorCore::moveDocEnd(bool select) { moveTo(buf_.size(), select); }

bool EditorCore::replaceRange(std::size_t from, std::size_t to, std::string_view text, EditSource source) {
  if (from == to && text.empty()) return false;
  const std::size_t line = buf_.lineOf(from);
  TextEdit e = buf_.replace(from, to - from, text);
  hl_.invalidateFrom(line);
  // Marks below a changed line count follow the lines they were set on.
  const std::ptrdiff_t linesDelta = std::count(e.newText.begin(), e.newText.end(), '\n') -
                                    std::count(e.oldText.begin(), e.oldText.end(), '\n');
  if (linesDelta != 0) {
    std::set<std::size_t> moved;
    for (std::size_t b : breakpoints) {
      if (b <= line) moved.insert(b);
      else if (static_cast<std::ptrdiff_t>(b) + linesDelta > static_cast<std::ptrdiff_t>(line))
        moved.insert(static_cast<std::size_t>(static_cast<std::ptrdiff_t>(b) + linesDelta));
    }
    breakpoints = std::move(moved);
  }
  moveTo(from + e.newText.size(), false);
  if (onEdit) onEdit(e, source);
  return true;
}

bool EditorCore::insert(std::string_view text) {
  if (readOnly) return false;
  const auto [a, b] = selection();
  return replaceRange(a, b, text);
}

bool EditorCore::backspace() {
  if (readOnly) return false;
  if (hasSelection()) return insert({});
  if (cursor_ == 0) return false;
  // In leading blanks, take away a whole indentation step.
  const std::size_t start = buf_.lineStart(cursorLine());
  const std::string_view lead = leadingBlanks(buf_.line(cursorLine()));
  const std::size_t col = cursor_ - start;
  if (col > 0 && col <= lead.size() && lead.find('\t') == std::string_view::npos) {
    const std::size_t step = (col - 1) % static_cast<std::size_t>(tabSize) + 1;
    return replaceRange(cursor_ - step, cursor_, {});
  }
  return replaceRange(prevChar(cursor_), cursor_, {});
}

bool EditorCore::deleteForward() {
  if (readOnly) return false;
  if (hasSelection()) return insert({});
  return replaceRange(cursor_, nextChar(cursor_), {});
}

bool EditorCore::deleteWordLeft() {
  if (readOnly) return false;
  if (hasSelection()) return insert({});
  return replaceRange(wordLeft(cursor_), cursor_, {});
}

bool EditorCore::newline() {
  if (readOnly) return false;
  const auto [a, b] = selection();
  const std::size_t line = buf_.lineOf(a);
  const std::string_view before = std::string_view(buf_.text()).substr(buf_.lineStart(line), a - buf_.lineStart(line));
  std::string text = "\n" + std::string(leadingBlanks(buf_.line(line)).substr(0, before.size()));
  if (opensBlock(before)) text += std::string(static_cast<std::size_t>(tabSize), ' ');
  return replaceRange(a, b, text);
}

bool EditorCore::indent() {
  if (readOnly) return false;
  const auto [a, b] = selection();
  const std::size_t first = buf_.lineOf(a), last = buf_.lineOf(b);
  if (!hasSelection() || first == last) {
    const std::size_t col = a - buf_.lineStart(first);
    const std::size_t n = static_cast<std::size_t>(tabSize) - col % static_cast<std::size_t>(tabSize);
    return replaceRange(a, b, std::string(n, ' '));
  }
  // Whole lines as one edit, so one undo takes the indent back.
  const std::size_t from = buf_.lineStart(first), to = buf_.lineEnd(last);
  std::string out;
  const std::string pad(static_cast<std::size_t>(tabSize), ' ');
  for (std::size_t l = first; l <= last; ++l) {
    if (l > first) out += '\n';
    if (!buf_.line(l).empty()) out += pad;
    out += buf_.line(l);
  }
  replaceRange(from, to, out);
  anchor_ = from;
  cursor_ = from + out.size();
  return true;
}

bool EditorCore::unindent() {
  if (readOnly) return false;
  const auto [a, b] = selection();
  const std::size_t first = buf_.lineOf(a), last = buf_.lineOf(b);
  const std::size_t from = buf_.lineStart(first), to = buf_.lineEnd(last);
  std::string out;
  for (std::size_t l = first; l <= last; ++l) {
    if (l > first) out += '\n';
    std::string_view line = buf_.line(l);
    std::size_t k = 0;
    if (!line.empty() && line[0] == '\t') k = 1;
    else while (k < line.size() && k < static_cast<std::size_t>(tabSize) && line[k] == ' ') ++k;
    out += line.substr(k);
  }
  if (out == std::string_view(buf_.text()).substr(from, to - from)) return false;
  const bool wasSelection = hasSelection();
  replaceRange(from, to, out);
  if (wasSelection) anchor_ = from;
  return true;
}

std::string EditorCore::cut() {
  if (readOnly || !hasSelection()) return {};
  std::string t = selectedText();
  insert({});
  return t;
}

bool EditorCore::applyExternal(const TextEdit& edit, EditSource source) {
  if (edit.offset > buf_.size() || buf_.text().compare(edit.offset, edit.oldText.size(), edit.oldText) != 0)
    return false;
  return replaceRange(edit.offset, edit.offset + edit.oldText.size(), edit.newText, source);
}

bool EditorCore::find(std::string_view query, bool forward, bool matchCase) {
  if (query.empty() || query.size() > buf_.size()) return false;
  const std::string& t = buf_.text();
  auto matchesAt = [&](std::size_t p) {
    const std::string_view s = std::string_view(t).substr(p, query.size());
    return matchCase ? s == query : equalsFolded(s, query);
  };
  const std::size_t last = t.size() - query.size();
  const auto [a, b] = selection();
  const std::size_t n = last + 1;
  // Scan from just after (or before) the current selection, wrapping once.
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t p;
    if (forward) {
      p = (std::min(b == a ? a : a + 1, n) + k) % n;
    } else {
      const std::size_t from = a == 0 ? n - 1 : std::min(a - 1, last);
      p = (from + n - k % n) % n;
    }
    if (matchesAt(p)) {
      anchor_ = p;
      cursor_ = p + query.size();
      wantedColumn_.reset();
      return true;
    }
  }
  return false;
}

}  // namespace q::ui::code
