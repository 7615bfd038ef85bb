// The script template, imports found in code and error locations mapped
// back to the script's lines, checked against a real Lua compiler.
#include <gtest/gtest.h>

#include <lua.hpp>

#include "scripting/items/script_template.hpp"

using namespace q::scripting;

namespace {

// Compiles and runs prepared code with stand-ins for the modules the
// template requires; the Lua error message, or empty.
std::string runPrepared(const std::string& code, const std::string& chunkName) {
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  luaL_dostring(L,
                "package.preload['engine/_internal'] = function() return { fetchAndUnpack = function(d) return d end } end\n"
                "package.preload['engine/sceneobject'] = function() return { findById = function(id) return { id = id } end } end\n"
                "for _, m in ipairs({'engine/class','engine/property','engine/behaviour','engine/promise','engine/console'}) do\n"
                "  package.preload[m] = function() return {} end\n"
                "end\n");
  std::string error;
  if (luaL_loadbuffer(L, code.data(), code.size(), ("=" + chunkName).c_str()) != LUA_OK ||
      lua_pcall(L, 0, 1, 0) != LUA_OK)
    error = lua_tostring(L, -1);
  lua_close(L);
  return error;
}

}  // namespace

TEST(ScriptTemplate, ErrorLinesAreTheScriptsOwnWithAnyNumberOfSetters) {
  const std::string code = "local a = 1\nlocal b = 2\nerror('boom')\nreturn {}\n";
  for (std::size_t setters : {0u, 2u, 5u}) {
    std::vector<SetterField> fields;
    for (std::size_t i = 0; i < setters; ++i) fields.push_back({"f" + std::to_string(i), "number"});
    PreparedCode p = prepareScriptCode(code, "5c0000000000000000000abc", fields);
    EXPECT_EQ(p.locOffset, templateLineOffset() + static_cast<int>(setters));
    EXPECT_EQ(p.breakpointsOffset, p.locOffset + 1);
    const std::string msg = runPrepared(p.code, "Spinner::5c0000000000000000000abc");
    ASSERT_NE(msg, "");
    std::map<std::string, int> offsets{{"Spinner", p.locOffset}};
    EXPECT_EQ(correctScriptLocs(msg, offsets), "Spinner:3: boom") << msg;
    EXPECT_EQ(preparedCodeItemId(p.code), "5c0000000000000000000abc");
  }
}

TEST(ScriptTemplate, SetterFailuresAreMarkedInjectedAndOddNamesGetNoSetter) {
  PreparedCode p = prepareScriptCode("return {}\n", "abc",
                                     {{"speed", "number"}, {"not a name", "string"}, {"end", "bool"}});
  EXPECT_EQ(p.locOffset, templateLineOffset() + 1);
  // Call the one setter with an object whose field access fails.
  const std::string code = p.code.substr(0, p.code.rfind("return {}")) +
                           "__set_object_speed(setmetatable({}, {__index = function() error('bad object', 2) end}), 1, 1)\n"
                           "return {}\n";
  const std::string msg = runPrepared(code, "Mover::abc");
  std::map<std::string, int> offsets{{"Mover", p.locOffset}};
  const std::string fixed = correctScriptLocs(msg, offsets);
  // The setter sits above the code: line -2 of the script, two empty lines up.
  EXPECT_EQ(fixed, "Mover:-2 (injected code): bad object") << msg;
}

TEST(ScriptTemplate, ImportFailsWithItsMessageWhenRequireGivesNothing) {
  PreparedCode p = prepareScriptCode("local x = import('missing')\nreturn {}\n", "abc");
  // A require that answers nil for the import key.
  const std::string code = "local r = require\nrequire = function(n) if n:sub(1,1) == '#' then return nil end return r(n) end\n" + p.code;
  const std::string msg = runPrepared(code, "S::abc");
  std::map<std::string, int> offsets{{"S", p.locOffset + 2}};
  EXPECT_EQ(correctScriptLocs(msg, offsets), "S:1: import('missing') failed.");
}

TEST(ScriptTemplate, ImportsAreFoundOnlyOnTheirOwnLines) {
  const std::string code =
      "local Enemy = import(\"enemies/enemy\")\n"
      "  local  Util=import ( 'util' ) -- helpers\r\n"
      "import('side')\n"
      "-- local Old = import('old')\n"
      "   --import('older')\n"
      "print(import('inline'))\n"
      "local x = 1 + import('expr')\n"
      "local Again = import('util')\n"
      "local Bad = import('a\"b')\n";
  EXPECT_EQ(findImports(code), (std::vector<std::string>{"enemies/enemy", "util", "side"}));
}

TEST(ScriptTemplate, LocationCorrection) {
  std::map<std::string, int> offsets{{"Player", 20}, {"My Player", 30}, {"S", 5}};
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"Player::5c0000000000000000000001:23: bad", "Player:3: bad"},
      {"My Player::5c0000000000000000000001:33: x", "My Player:3: x"},
      {"Player::5c01:20: in setter", "Player:0 (injected code): in setter"},
      {"a Player::ab:21: b\n\tS::cd:6: in function", "a Player:1: b\n\tS:1: in function"},
      {"Other::5c01:23: untouched", "Other::5c01:23: untouched"},
      {"Player::5c01: no line", "Player::5c01: no line"},
      {"Player::", "Player::"},
      {"lib/enemy::5c02:4: imports keep their lines", "lib/enemy::5c02:4: imports keep their lines"},
  };
  for (const auto& c : cases) EXPECT_EQ(correctScriptLocs(c.in, offsets), c.out) << c.in;
}

TEST(ScriptTemplate, ImportKeys) {
  EXPECT_EQ(importKey("5c01", "a/b"), "#5c01#a/b");
  EXPECT_EQ(importKeyPath("#5c01#a/b#c"), "a/b#c");
  EXPECT_EQ(importKeyPath("engine/class"), "");
  EXPECT_EQ(preparedCodeItemId("---" + std::string(100, 'a') + "\nx"), std::string(63, 'a'));
}
