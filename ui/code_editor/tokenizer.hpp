// Syntax highlighting: one tokenizer per language, line by line, with the
// state that crosses lines (block comments, long strings) carried along.
#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

namespace q::ui::code {

class TextBuffer;

enum class Language { plain, lua, json, yaml, glsl };
// The editor language of an item's mode: lua, json, glsl, yaml; anything
// else is plain text.
Language languageForMode(std::string_view mode);

enum class TokenKind : std::uint8_t { text, keyword, identifier, number, string, comment, docComment, op, punct, key, constant, preprocessor };

struct Token {
  std::uint32_t start = 0, length = 0;
  TokenKind kind = TokenKind::text;
};

// What an unfinished construct at a line's end leaves for the next line.
struct LineState {
  // Lua: level of an open long bracket ([[ = 0, [==[ = 2), -1 when none.
  int longLevel = -1;
  bool longIsComment = false;
  // GLSL: depth of open (nesting) block comments, and whether the outer one
  // is a doc comment.
  int commentDepth = 0;
  bool docComment = false;
  bool operator==(const LineState&) const = default;
};

std::vector<Token> tokenizeLine(Language lang, std::string_view line, LineState& state);

// Tokens of a buffer's lines with the line-start states cached, so that a
// frame tokenizes only the lines it shows and an edit invalidates only the
// states after it.
class Highlighter {
 public:
  void setLanguage(Language lang);
  Language language() const { return lang_; }
  // The text changed at or after this line.
  void invalidateFrom(std::size_t line);
  std::vector<Token> tokens(const TextBuffer& buf, std::size_t line);

 private:
  LineState stateAt(const TextBuffer& buf, std::size_t line);
  Language lang_ = Language::plain;
  std::vector<LineState> starts_{LineState{}};
};

}  // namespace q::ui::code
