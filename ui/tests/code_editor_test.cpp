// The code editor's logic: the line index through edits and their inverses,
// cursor moves and editing keys, find, breakpoints following their lines,
// and the tokenizers of every language (table of cases, with the state that
// crosses lines).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ui/code_editor/editor_core.hpp"
#include "ui/code_editor/text_buffer.hpp"
#include "ui/code_editor/tokenizer.hpp"

using namespace q::ui::code;

namespace {

// The line starts as a plain scan finds them.
std::vector<std::size_t> scanStarts(const std::string& t) {
  std::vector<std::size_t> s{0};
  for (std::size_t i = 0; i < t.size(); ++i)
    if (t[i] == '\n') s.push_back(i + 1);
  return s;
}

void expectIndexMatches(const TextBuffer& b) {
  const auto want = scanStarts(b.text());
  ASSERT_EQ(b.lineCount(), want.size());
  for (std::size_t l = 0; l < want.size(); ++l) ASSERT_EQ(b.lineStart(l), want[l]) << "line " << l;
}

}  // namespace

TEST(TextBuffer, RandomEditsKeepTheLineIndexAndInversesRestoreTheText) {
  std::mt19937 rng(7);
  TextBuffer b("local a = 1\nlocal b = 2\n\nreturn a + b\n");
  const std::vector<std::string> inserts = {"", "x", "\n", "\n\n", "foo\nbar", "é\n"};
  std::vector<TextEdit> history;
  std::vector<std::string> texts{b.text()};
  for (int i = 0; i < 300; ++i) {
    const std::size_t off = rng() % (b.size() + 1);
    const std::size_t len = rng() % 6;
    history.push_back(b.replace(off, len, inserts[rng() % inserts.size()]));
    expectIndexMatches(b);
    texts.push_back(b.text());
  }
  // Undo all the way back, checking every intermediate text.
  for (std::size_t i = history.size(); i-- > 0;) {
    ASSERT_TRUE(b.apply(history[i].inverse()));
    ASSERT_EQ(b.text(), texts[i]);
  }
  expectIndexMatches(b);
  // An edit whose old text is not there is refused and changes nothing.
  EXPECT_FALSE(b.apply(TextEdit{0, "nope", ""}));
  EXPECT_FALSE(b.apply(TextEdit{b.size() + 1, "", "x"}));
  EXPECT_EQ(b.text(), texts.front());
}

TEST(TextBuffer, LongFileEditsInTheMiddle) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "print(" + std::to_string(i) + ")\n";
  TextBuffer b(text);
  EXPECT_EQ(b.lineCount(), 20001u);
  const std::size_t off = b.lineStart(10000);
  b.replace(off, 0, "-- a\n-- b\n");
  EXPECT_EQ(b.line(10000), "-- a");
  EXPECT_EQ(b.line(10002), "print(10000)");
  EXPECT_EQ(b.lineOf(b.lineStart(19999)), 19999u);
  b.replace(b.lineStart(10000), 10, "");
  EXPECT_EQ(b.text(), text);
  expectIndexMatches(b);
}

TEST(EditorCore, MovesAndKeys) {
  EditorCore e;
  e.setText("local x = 1\n  if x then\nend");
  e.setCursor(e.buffer().lineStart(1) + 6);  // inside "if x"
  e.moveHome(false);
  EXPECT_EQ(e.cursorColumn(), 2u) << "Home goes to the first non-blank";
  e.moveHome(false);
  EXPECT_EQ(e.cursorColumn(), 0u) << "then to the line start";
  e.moveEnd(false);
  e.moveUp(false);
  EXPECT_EQ(e.cursor(), 11u) << "up keeps the column, clamped to the shorter line";
  e.moveDown(false);
  EXPECT_EQ(e.cursor(), e.buffer().lineEnd(1)) << "and comes back to the wanted column";
  e.setCursor(0);
  e.moveWordRight(false);
  EXPECT_EQ(e.cursor(), 6u);
  e.moveWordRight(true);
  EXPECT_EQ(e.selectedText(), "x ");
  e.moveWordLeft(false);
  EXPECT_EQ(e.cursor(), 6u);
  e.moveDocEnd(true);
  e.moveLeft(false);
  EXPECT_EQ(e.cursor(), 6u) << "left with a selection collapses to its start";
  // UTF-8: one step moves over a whole character.
  e.setText("aé");
  e.setCursor(1);
  e.moveRight(false);
  EXPECT_EQ(e.cursor(), 3u);
  e.backspace();
  EXPECT_EQ(e.text(), "a");
}

TEST(EditorCore, EditingKeysReportEditsThatUndoExactly) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t cursor, anchor;
    std::function<void(EditorCore&)> act;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"type over selection", "hello world", 0, 5, [](EditorCore& e) { e.insert("bye"); }, "bye world"},
      {"enter keeps indentation", "  a = 1", 7, 7, [](EditorCore& e) { e.newline(); }, "  a = 1\n  "},
      {"enter after then indents", "if a then", 9, 9, [](EditorCore& e) { e.newline(); }, "if a then\n  "},
      {"enter after brace indents", "void main() {", 13, 13, [](EditorCore& e) { e.newline(); }, "void main() {\n  "},
      {"tab to next stop", "a", 1, 1, [](EditorCore& e) { e.indent(); }, "a "},
      {"tab indents selected lines", "a\n\nb", 0, 4, [](EditorCore& e) { e.indent(); }, "  a\n\n  b"},
      {"shift-tab unindents", "    a\n  b", 0, 9, [](EditorCore& e) { e.unindent(); }, "  a\nb"},
      {"backspace in indentation takes a step", "    x", 4, 4, [](EditorCore& e) { e.backspace(); }, "  x"},
      {"backspace joins lines", "a\nb", 2, 2, [](EditorCore& e) { e.backspace(); }, "ab"},
      {"delete at end does nothing", "ab", 2, 2, [](EditorCore& e) { e.deleteForward(); }, "ab"},
      {"ctrl-backspace deletes a word", "foo bar", 7, 7, [](EditorCore& e) { e.deleteWordLeft(); }, "foo "},
      {"cut", "abc", 1, 3, [](EditorCore& e) { EXPECT_EQ(e.cut(), "bc"); }, "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EditorCore e;
    e.setText(c.text);
    e.setCursor(c.anchor);
    e.setCursor(c.cursor, true);
    std::vector<TextEdit> edits;
    e.onEdit = [&](const TextEdit& t, EditSource) { edits.push_back(t); };
    c.act(e);
    EXPECT_EQ(e.text(), c.want);
    // Undoing the reported edits in reverse gives the original text back.
    TextBuffer b(e.text());
    for (auto it = edits.rbegin(); it != edits.rend(); ++it) ASSERT_TRUE(b.apply(it->inverse()));
    EXPECT_EQ(b.text(), c.text);
  }
}

TEST(EditorCore, ReadOnlyRefusesEveryEdit) {
  EditorCore e;
  e.setText("x = 1");
  e.readOnly = true;
  int reported = 0;
  e.onEdit = [&](const TextEdit&, EditSource) { ++reported; };
  e.selectAll();
  EXPECT_FALSE(e.insert("y"));
  EXPECT_FALSE(e.backspace());
  EXPECT_FALSE(e.newline());
  EXPECT_FALSE(e.indent());
  EXPECT_EQ(e.cut(), "");
  EXPECT_EQ(e.text(), "x = 1");
  EXPECT_EQ(reported, 0);
}

TEST(EditorCore, BreakpointsFollowTheirLinesAndFindWraps) {
  EditorCore e;
  e.setText("a\nb\nc\nd");
  e.breakpoints = {0, 2, 3};
  e.setCursor(e.buffer().lineStart(1));
  e.insert("x\ny\n");  // two lines before "b"
  EXPECT_EQ(e.breakpoints, (std::set<std::size_t>{0, 4, 5}));
  e.selectAll();
  e.insert("only");
  EXPECT_EQ(e.breakpoints, (std::set<std::size_t>{0}));

  e.setText("Foo foo FOO");
  e.setCursor(0);
  ASSERT_TRUE(e.find("foo"));
  EXPECT_EQ(e.selection(), (std::pair<std::size_t, std::size_t>{0, 3}));
  ASSERT_TRUE(e.find("foo"));
  EXPECT_EQ(e.selection().first, 4u);
  ASSERT_TRUE(e.find("foo"));
  EXPECT_EQ(e.selection().first, 8u);
  ASSERT_TRUE(e.find("foo"));
  EXPECT_EQ(e.selection().first, 0u) << "wraps to the start";
  ASSERT_TRUE(e.find("foo", false));
  EXPECT_EQ(e.selection().first, 8u) << "backwards wraps to the end";
  EXPECT_TRUE(e.find("FOO", true, true));
  EXPECT_EQ(e.selection().first, 8u);
  EXPECT_FALSE(e.find("bar"));
}

namespace {

// "kind:text" for every token that is not blank, joined by spaces.
std::string describe(Language lang, const std::vector<std::string>& lines) {
  static const char* names[] = {"t", "kw", "id", "num", "str", "com", "doc", "op", "p", "key", "const", "pre"};
  std::string out;
  LineState st;
  for (const std::string& line : lines) {
    if (!out.empty()) out += " | ";
    std::string lineOut;
    for (const Token& t : tokenizeLine(lang, line, st)) {
      const std::string s = line.substr(t.start, t.length);
      if (s.find_first_not_of(" \t") == std::string::npos) continue;
      if (!lineOut.empty()) lineOut += ' ';
      lineOut += std::string(names[static_cast<int>(t.kind)]) + ":" + s;
    }
    out += lineOut;
  }
  return out;
}

}  // namespace

TEST(Tokenizer, Languages) {
  struct Case {
    Language lang;
    std::vector<std::string> lines;
    std::string want;
  };
  const std::vector<Case> cases = {
      {Language::lua, {"local x = 0x1F -- note"}, "kw:local id:x op:= num:0x1F com:-- note"},
      {Language::lua, {"s = 'it\\'s' .. \"b\""}, "id:s op:= str:'it\\'s' op:.. str:\"b\""},
      {Language::lua, {"if a then return nil end"}, "kw:if id:a kw:then kw:return const:nil kw:end"},
      {Language::lua, {"--[[ open", "still ]] x"}, "com:--[[ open | com:still ]] id:x"},
      {Language::lua, {"t = [==[ a ]] b", "]==] y"}, "id:t op:= str:[==[ a ]] b | str:]==] id:y"},
      {Language::lua, {"f(1.5e-3)"}, "id:f p:( num:1.5e-3 p:)"},
      {Language::glsl, {"uniform vec3 color; // c"}, "kw:uniform kw:vec3 id:color p:; com:// c"},
      {Language::glsl, {"x += 1.0e2f;"}, "id:x op:+= num:1.0e2f p:;"},
      {Language::glsl, {"/* a /* b */ c", "d */ e"}, "com:/* a /* b */ c | com:d */ id:e"},
      {Language::glsl, {"/** doc */ f"}, "doc:/** doc */ id:f"},
      {Language::glsl, {"a&&b==c"}, "id:a op:&& id:b op:== id:c"},
      {Language::glsl, {"#version 300 es"}, "pre:#version 300 es"},
      {Language::glsl, {"s = \"a\\\"b\";"}, "id:s op:= str:\"a\\\"b\" p:;"},
      {Language::json, {"{\"a\": [1, -2.5e3, true, null, \"s\"]}"},
       "p:{ key:\"a\" p:: p:[ num:1 p:, num:-2.5e3 p:, const:true p:, const:null p:, str:\"s\" p:] p:}"},
      {Language::yaml, {"name: Thing # note"}, "key:name p:: t:Thing com:# note"},
      {Language::yaml, {"- count: 12", "  on: true"}, "p:- key:count p:: num:12 | key:on p:: const:true"},
      {Language::yaml, {"url: 'http://x#y'"}, "key:url p:: str:'http://x#y'"},
      {Language::plain, {"local x -- not lua"}, "t:local x -- not lua"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe(c.lang, c.lines), c.want) << c.lines.front();
  }
  EXPECT_EQ(languageForMode("lua"), Language::lua);
  EXPECT_EQ(languageForMode("glsl"), Language::glsl);
  EXPECT_EQ(languageForMode("text"), Language::plain);
  EXPECT_EQ(languageForMode("python"), Language::plain);
}

TEST(Tokenizer, HighlighterRecomputesStatesAfterAnEdit) {
  EditorCore e;
  e.setLanguage(Language::lua);
  e.setText("x = 1\ny = 2\nz = 3");
  auto kindOf = [&](std::size_t line) { return e.highlighter().tokens(e.buffer(), line).front().kind; };
  EXPECT_EQ(kindOf(2), TokenKind::identifier);
  e.setCursor(0);
  e.insert("--[[\n");  // opens a comment over everything below
  EXPECT_EQ(kindOf(3), TokenKind::comment);
  e.setCursor(e.buffer().lineEnd(1));
  e.insert(" ]]");
  EXPECT_EQ(kindOf(2), TokenKind::identifier);
}
