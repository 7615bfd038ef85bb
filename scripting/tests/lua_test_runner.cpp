// Runs every scripting/tests/lua/**/*_test.lua in a fresh ScriptEngine and
// fails with the file, line and message of each failed assertion (testlib).
#include <gtest/gtest.h>
#include <lua.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "scripting/tests/script_env.hpp"
#include "testsupport/log_capture.hpp"

namespace q::scripting {
namespace {

namespace fs = std::filesystem;

fs::path luaTestDir() {
  const char* src = std::getenv("Q_SOURCE_DIR");
  return fs::path(src ? src : Q_SOURCE_DIR_FALLBACK) / "scripting" / "tests" / "lua";
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> testFiles() {
  std::vector<std::string> files;
  fs::path root = luaTestDir();
  if (!fs::exists(root)) return files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string name = e.path().filename().string();
    if (e.is_regular_file() && name.size() > 9 && name.ends_with("_test.lua"))
      files.push_back(fs::relative(e.path(), root).generic_string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Reads __testlib_results: {passed, failures = {...}, done}.
struct Results {
  bool done = false;
  int passed = 0;
  std::vector<std::string> failures;
};

Results readResults(lua_State* L) {
  Results r;
  lua_getglobal(L, "__testlib_results");
  if (lua_istable(L, -1)) {
    lua_getfield(L, -1, "done");
    r.done = lua_toboolean(L, -1);
    lua_pop(L, 1);
    lua_getfield(L, -1, "passed");
    r.passed = int(lua_tointeger(L, -1));
    lua_pop(L, 1);
    lua_getfield(L, -1, "failures");
    if (lua_istable(L, -1)) {
      lua_Integer n = luaL_len(L, -1);
      for (lua_Integer i = 1; i <= n; ++i) {
        lua_rawgeti(L, -1, i);
        r.failures.emplace_back(lua_tostring(L, -1) ? lua_tostring(L, -1) : "?");
        lua_pop(L, 1);
      }
    }
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
  return r;
}

class LuaFile : public ::testing::TestWithParam<std::string> {};

TEST_P(LuaFile, Passes) {
  q::testing::LogCapture log;
  testing::ScriptEnv env;
  ScriptEngine& se = *env.scripts;
  std::string testlib = slurp(luaTestDir() / "testlib.lua");
  // Loaded as module "testlib", compiled under its own name.
  lua_State* L = se.lua().state();
  ASSERT_EQ(luaL_loadbufferx(L, testlib.data(), testlib.size(), "=testlib.lua", "t"), LUA_OK) << lua_tostring(L, -1);
  ASSERT_EQ(lua_pcall(L, 0, 1, 0), LUA_OK) << lua_tostring(L, -1);
  lua_getglobal(L, "package");
  lua_getfield(L, -1, "loaded");
  lua_pushvalue(L, -3);
  lua_setfield(L, -2, "testlib");
  lua_pop(L, 3);

  const std::string file = GetParam();
  std::string code = slurp(luaTestDir() / file) + "\n;require('testlib').finish()\n";
  bool started = se.runCode(code, file);
  bool finished = env.pumpUntil([&] { return readResults(L).done; }, std::chrono::seconds(20));
  Results r = readResults(L);
  std::string logged;
  for (const auto& line : log.lines()) logged += "  " + line + "\n";
  EXPECT_TRUE(started) << file << " raised an error:\n" << logged;
  EXPECT_TRUE(finished) << file << " did not run to its end:\n" << logged;
  for (const auto& f : r.failures) ADD_FAILURE() << file << ": " << f;
  EXPECT_GT(r.passed + int(r.failures.size()), 0) << file << " ran no test";
}

std::string testName(const ::testing::TestParamInfo<std::string>& info) {
  std::string n = info.param;
  for (char& c : n)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
}

INSTANTIATE_TEST_SUITE_P(Lua, LuaFile, ::testing::ValuesIn(testFiles()), testName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(LuaFile);

}  // namespace
}  // namespace q::scripting
