#include "ui/code_editor/tokenizer.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "ui/code_editor/text_buffer.hpp"

namespace q::ui::code {

namespace {

bool isIdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool isIdent(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

template <std::size_t N>
bool oneOf(const std::array<std::string_view, N>& words, std::string_view w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

constexpr std::array<std::string_view, 22> kLuaKeywords = {
    "and", "break", "do", "else", "elseif", "end", "for", "function", "goto", "if", "in",
    "local", "not", "or", "repeat", "return", "then", "until", "while", "nil", "true", "false"};

constexpr std::array<std::string_view, 42> kGlslKeywords = {
    "attribute", "const", "uniform", "varying", "break", "continue", "do", "for", "while", "if", "else",
    "in", "out", "inout", "float", "int", "void", "bool", "true", "false", "lowp", "mediump", "highp",
    "precision", "invariant", "discard", "return", "mat2", "mat3", "mat4", "vec2", "vec3", "vec4", "ivec2",
    "ivec3", "ivec4", "bvec2", "bvec3", "bvec4", "sampler2D", "samplerCube", "struct"};

class Lexer {
 public:
  Lexer(std::string_view line, std::vector<Token>& out) : s(line), out(out) {}
  std::string_view s;
  std::vector<Token>& out;
  std::size_t i = 0;
  bool done() const { return i >= s.size(); }
  char at(std::size_t k) const { return i + k < s.size() ? s[i + k] : '\0'; }
  void emit(std::size_t start, TokenKind kind) {
    if (i > start) out.push_back(Token{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(i - start), kind});
  }
  void quoted(char q) {
    ++i;
    while (!done() && s[i] != q) i += s[i] == '\\' ? 2 : 1;
    i = std::min(i + 1, s.size());
  }
  // Decimal or hex number with fraction, exponent and an optional suffix.
  void number(std::string_view suffixes) {
    if (at(0) == '0' && (at(1) == 'x' || at(1) == 'X')) {
      i += 2;
      while (!done() && std::isxdigit(static_cast<unsigned char>(s[i]))) ++i;
    } else {
      while (!done() && (isDigit(s[i]) || s[i] == '.')) ++i;
      if (!done() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (!done() && (s[i] == '+' || s[i] == '-')) ++i;
        while (!done() && isDigit(s[i])) ++i;
      }
    }
    if (!done() && suffixes.find(s[i]) != std::string_view::npos) ++i;
  }
  std::string_view word() {
    const std::size_t st = i;
    while (!done() && isIdent(s[i])) ++i;
    return s.substr(st, i - st);
  }
  void blank() {
    while (!done() && (s[i] == ' ' || s[i] == '\t')) ++i;
  }
};

// Lua long bracket at i ("[", "=" * level, "["): its level or -1.
int longBracketLevel(const Lexer& lx) {
  if (lx.at(0) != '[') return -1;
  std::size_t k = 1;
  while (lx.at(k) == '=') ++k;
  return lx.at(k) == '[' ? static_cast<int>(k - 1) : -1;
}

// Consumes up to and including the closing long bracket; true when found.
bool closeLong(Lexer& lx, int level) {
  const std::string close = "]" + std::string(static_cast<std::size_t>(level), '=') + "]";
  const std::size_t p = lx.s.find(close, lx.i);
  if (p == std::string_view::npos) {
    lx.i = lx.s.size();
    return false;
  }
  lx.i = p + close.size();
  return true;
}

void lua(Lexer& lx, LineState& st) {
  if (st.longLevel >= 0) {
    const std::size_t start = 0;
    const TokenKind k = st.longIsComment ? TokenKind::comment : TokenKind::string;
    if (closeLong(lx, st.longLevel)) st.longLevel = -1;
    lx.emit(start, k);
  }
  while (!lx.done()) {
    const std::size_t start = lx.i;
    const char c = lx.s[lx.i];
    if (c == '-' && lx.at(1) == '-') {
      lx.i += 2;
      const int level = longBracketLevel(lx);
      if (level >= 0) {
        lx.i += static_cast<std::size_t>(level) + 2;
        if (!closeLong(lx, level)) st = LineState{level, true};
      } else {
        lx.i = lx.s.size();
      }
      lx.emit(start, TokenKind::comment);
    } else if (c == '"' || c == '\'') {
      lx.quoted(c);
      lx.emit(start, TokenKind::string);
    } else if (c == '[' && longBracketLevel(lx) >= 0) {
      const int level = longBracketLevel(lx);
      lx.i += static_cast<std::size_t>(level) + 2;
      if (!closeLong(lx, level)) st = LineState{level, false};
      lx.emit(start, TokenKind::string);
    } else if (isDigit(c) || (c == '.' && isDigit(lx.at(1)))) {
      lx.number("");
      lx.emit(start, TokenKind::number);
    } else if (isIdentStart(c)) {
      const std::string_view w = lx.word();
      const bool constant = w == "nil" || w == "true" || w == "false";
      lx.emit(start, constant ? TokenKind::constant
                              : oneOf(kLuaKeywords, w) ? TokenKind::keyword : TokenKind::identifier);
    } else if (c == ' ' || c == '\t') {
      lx.blank();
      lx.emit(start, TokenKind::text);
    } else if (c == '.' && lx.at(1) == '.') {
      // Concatenation "..", varargs "...".
      lx.i += lx.at(2) == '.' ? 3 : 2;
      lx.emit(start, TokenKind::op);
    } else {
      ++lx.i;
      lx.emit(start, std::string_view("(){}[],;.").find(c) != std::string_view::npos ? TokenKind::punct : TokenKind::op);
    }
  }
}

void glsl(Lexer& lx, LineState& st) {
  auto blockComment = [&](std::size_t start) {
    // Nesting: every "/*" opens one more level, "*/" closes one.
    while (!lx.done() && st.commentDepth > 0) {
      if (lx.at(0) == '/' && lx.at(1) == '*') {
        ++st.commentDepth;
        lx.i += 2;
      } else if (lx.at(0) == '*' && lx.at(1) == '/') {
        --st.commentDepth;
        lx.i += 2;
      } else {
        ++lx.i;
      }
    }
    lx.emit(start, st.docComment ? TokenKind::docComment : TokenKind::comment);
    if (st.commentDepth == 0) st.docComment = false;
  };
  if (st.commentDepth > 0) blockComment(0);
  while (!lx.done()) {
    const std::size_t start = lx.i;
    const char c = lx.s[lx.i];
    if (c == '/' && lx.at(1) == '/') {
      lx.i = lx.s.size();
      lx.emit(start, TokenKind::comment);
    } else if (c == '/' && lx.at(1) == '*') {
      st.docComment = lx.at(2) == '*' && lx.at(3) != '/';
      st.commentDepth = 1;
      lx.i += 2;
      blockComment(start);
    } else if (c == '"') {
      lx.quoted(c);
      lx.emit(start, TokenKind::string);
    } else if (c == '#' && lx.s.find_first_not_of(" \t") == start) {
      lx.i = lx.s.size();
      lx.emit(start, TokenKind::preprocessor);
    } else if (isDigit(c) || (c == '.' && isDigit(lx.at(1)))) {
      lx.number("fF");
      lx.emit(start, TokenKind::number);
    } else if (isIdentStart(c)) {
      const std::string_view w = lx.word();
      lx.emit(start, oneOf(kGlslKeywords, w) ? TokenKind::keyword : TokenKind::identifier);
    } else if (c == ' ' || c == '\t') {
      lx.blank();
      lx.emit(start, TokenKind::text);
    } else if (std::string_view("=><!~?:&|+-*/^%").find(c) != std::string_view::npos) {
      // Longest operator: two characters when the pair is one.
      static constexpr std::array<std::string_view, 18> two = {"==", "<=", ">=", "!=", "&&", "||", "++", "--", "+=",
                                                               "-=", "*=", "/=", "&=", "|=", "^=", "%=", "<<", ">>"};
      lx.i += oneOf(two, lx.s.substr(lx.i, 2)) ? 2 : 1;
      lx.emit(start, TokenKind::op);
    } else {
      ++lx.i;
      lx.emit(start, TokenKind::punct);
    }
  }
}

void json(Lexer& lx) {
  while (!lx.done()) {
    const std::size_t start = lx.i;
    const char c = lx.s[lx.i];
    if (c == '"') {
      lx.quoted(c);
      // A string followed by ':' is an object key.
      std::size_t k = lx.i;
      while (k < lx.s.size() && (lx.s[k] == ' ' || lx.s[k] == '\t')) ++k;
      lx.emit(start, k < lx.s.size() && lx.s[k] == ':' ? TokenKind::key : TokenKind::string);
    } else if (isDigit(c) || c == '-') {
      ++lx.i;
      lx.number("");
      lx.emit(start, TokenKind::number);
    } else if (isIdentStart(c)) {
      const std::string_view w = lx.word();
      lx.emit(start, w == "true" || w == "false" || w == "null" ? TokenKind::constant : TokenKind::text);
    } else if (c == ' ' || c == '\t') {
      lx.blank();
      lx.emit(start, TokenKind::text);
    } else {
      ++lx.i;
      lx.emit(start, TokenKind::punct);
    }
  }
}

void yaml(Lexer& lx) {
  lx.blank();
  lx.emit(0, TokenKind::text);
  if (lx.at(0) == '-' && (lx.at(1) == ' ' || lx.at(1) == '\0')) {
    const std::size_t start = lx.i++;
    lx.emit(start, TokenKind::punct);
    lx.blank();
    lx.emit(start + 1, TokenKind::text);
  }
  // "key:" at the start of the (list) entry.
  {
    const std::size_t start = lx.i;
    std::size_t k = lx.i;
    while (k < lx.s.size() && lx.s[k] != ':' && lx.s[k] != '#' && lx.s[k] != '"' && lx.s[k] != '\'') ++k;
    if (k < lx.s.size() && lx.s[k] == ':' && k > start && (k + 1 == lx.s.size() || lx.s[k + 1] == ' ')) {
      lx.i = k;
      lx.emit(start, TokenKind::key);
      ++lx.i;
      lx.emit(k, TokenKind::punct);
    }
  }
  while (!lx.done()) {
    const std::size_t start = lx.i;
    const char c = lx.s[lx.i];
    if (c == '#' && (start == 0 || lx.s[start - 1] == ' ' || lx.s[start - 1] == '\t')) {
      lx.i = lx.s.size();
      lx.emit(start, TokenKind::comment);
    } else if (c == '"' || c == '\'') {
      lx.quoted(c);
      lx.emit(start, TokenKind::string);
    } else if (c == ' ' || c == '\t') {
      lx.blank();
      lx.emit(start, TokenKind::text);
    } else {
      // A plain scalar up to the next comment: a number, a constant or text.
      std::size_t end = lx.s.find(" #", lx.i);
      if (end == std::string_view::npos) end = lx.s.size();
      const std::string_view v = lx.s.substr(start, end - start);
      std::size_t t = v.find_last_not_of(" \t");
      const std::string_view trimmed = v.substr(0, t == std::string_view::npos ? 0 : t + 1);
      lx.i = start + trimmed.size();
      if (lx.i == start) ++lx.i;
      const bool numeric = !trimmed.empty() && trimmed.find_first_not_of("0123456789.-+eE") == std::string_view::npos &&
                           trimmed.find_first_of("0123456789") != std::string_view::npos;
      const bool constant = trimmed == "true" || trimmed == "false" || trimmed == "null" || trimmed == "~" ||
                            trimmed == "yes" || trimmed == "no";
      lx.emit(start, numeric ? TokenKind::number : constant ? TokenKind::constant : TokenKind::text);
    }
  }
}

}  // namespace

Language languageForMode(std::string_view mode) {
  if (mode == "lua") return Language::lua;
  if (mode == "json") return Language::json;
  if (mode == "glsl") return Language::glsl;
  if (mode == "yaml") return Language::yaml;
  return Language::plain;
}

std::vector<Token> tokenizeLine(Language lang, std::string_view line, LineState& state) {
  std::vector<Token> out;
  Lexer lx(line, out);
  switch (lang) {
    case Language::lua: lua(lx, state); break;
    case Language::glsl: glsl(lx, state); break;
    case Language::json: json(lx); break;
    case Language::yaml: yaml(lx); break;
    case Language::plain:
      if (!line.empty()) out.push_back(Token{0, static_cast<std::uint32_t>(line.size()), TokenKind::text});
      break;
  }
  return out;
}

void Highlighter::setLanguage(Language lang) {
  if (lang == lang_) return;
  lang_ = lang;
  starts_.assign(1, LineState{});
}

void Highlighter::invalidateFrom(std::size_t line) {
  if (starts_.size() > line + 1) starts_.resize(line + 1);
}

LineState Highlighter::stateAt(const TextBuffer& buf, std::size_t line) {
  while (starts_.size() <= line && starts_.size() <= buf.lineCount()) {
    LineState st = starts_.back();
    tokenizeLine(lang_, buf.line(starts_.size() - 1), st);
    starts_.push_back(st);
  }
  return starts_[std::min(line, starts_.size() - 1)];
}

std::vector<Token> Highlighter::tokens(const TextBuffer& buf, std::size_t line) {
  LineState st = stateAt(buf, line);
  return tokenizeLine(lang_, buf.line(line), st);
}

}  // namespace q::ui::code
