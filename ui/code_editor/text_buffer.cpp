#include "ui/code_editor/text_buffer.hpp"

#include <algorithm>

namespace q::ui::code {

TextBuffer::TextBuffer(std::string text) { setText(std::move(text)); }

void TextBuffer::setText(std::string text) {
  text_ = std::move(text);
  starts_.assign(1, 0);
  for (std::size_t i = 0; i < text_.size(); ++i) {
    if (text_[i] == '\n') starts_.push_back(i + 1);
  }
}

std::size_t TextBuffer::lineStart(std::size_t line) const {
  return line < starts_.size() ? starts_[line] : text_.size();
}

std::size_t TextBuffer::lineEnd(std::size_t line) const {
  if (line + 1 < starts_.size()) return starts_[line + 1] - 1;
  return text_.size();
}

std::string_view TextBuffer::line(std::size_t line) const {
  if (line >= starts_.size()) return {};
  const std::size_t s = starts_[line];
  return std::string_view(text_).substr(s, lineEnd(line) - s);
}

std::size_t TextBuffer::lineOf(std::size_t offset) const {
  auto it = std::upper_bound(starts_.begin(), starts_.end(), offset);
  return static_cast<std::size_t>(it - starts_.begin()) - 1;
}

TextEdit TextBuffer::replace(std::size_t offset, std::size_t length, std::string_view newText) {
  offset = std::min(offset, text_.size());
  length = std::min(length, text_.size() - offset);
  TextEdit e{offset, text_.substr(offset, length), std::string(newText)};
  text_.replace(offset, length, newText);
  reindex(offset, length, newText);
  return e;
}

bool TextBuffer::apply(const TextEdit& edit) {
  if (edit.offset > text_.size() || text_.compare(edit.offset, edit.oldText.size(), edit.oldText) != 0) return false;
  if (edit.offset + edit.oldText.size() > text_.size()) return false;
  replace(edit.offset, edit.oldText.size(), edit.newText);
  return true;
}

// Only the index entries after the edit's line change: starts inside the
// replaced range go, the new text's newlines come in, later ones shift.
void TextBuffer::reindex(std::size_t offset, std::size_t length, std::string_view inserted) {
  const auto firstAfter = std::upper_bound(starts_.begin(), starts_.end(), offset);
  const auto firstKept = std::upper_bound(firstAfter, starts_.end(), offset + length);
  const std::ptrdiff_t delta = static_cast<std::ptrdiff_t>(inserted.size()) - static_cast<std::ptrdiff_t>(length);
  std::vector<std::size_t> added;
  for (std::size_t i = 0; i < inserted.size(); ++i) {
    if (inserted[i] == '\n') added.push_back(offset + i + 1);
  }
  for (auto it = firstKept; it != starts_.end(); ++it) *it = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(*it) + delta);
  const auto pos = starts_.erase(firstAfter, firstKept);
  starts_.insert(pos, added.begin(), added.end());
}

}  // namespace q::ui::code
