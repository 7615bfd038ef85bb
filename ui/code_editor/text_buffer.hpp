// The text of one code editor: a string plus an index of line starts, so
// that finding a line or a line's offset stays cheap on long files. Every
// change is one replacement {offset, oldText, newText}; the inverse of an
// edit undoes it exactly.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace q::ui::code {

struct TextEdit {
  std::size_t offset = 0;
  std::string oldText, newText;
  TextEdit inverse() const { return TextEdit{offset, newText, oldText}; }
};

class TextBuffer {
 public:
  explicit TextBuffer(std::string text = {});
  const std::string& text() const { return text_; }
  std::size_t size() const { return text_.size(); }
  void setText(std::string text);

  std::size_t lineCount() const { return starts_.size(); }
  std::size_t lineStart(std::size_t line) const;
  // Offset of the line's end, before its newline.
  std::size_t lineEnd(std::size_t line) const;
  std::string_view line(std::size_t line) const;
  // The line holding `offset` (offsets past the end count as the last line).
  std::size_t lineOf(std::size_t offset) const;

  // Replaces [offset, offset + length) (clamped to the text) and returns the
  // edit as applied.
  TextEdit replace(std::size_t offset, std::size_t length, std::string_view newText);
  // Applies an edit whose oldText must be what stands at its offset; false
  // (and nothing changed) when it is not.
  bool apply(const TextEdit& edit);

 private:
  void reindex(std::size_t offset, std::size_t length, std::string_view inserted);
  std::string text_;
  std::vector<std::size_t> starts_{0};
};

}  // namespace q::ui::code
