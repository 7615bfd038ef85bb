// The Lua encoders must produce bytes the engine's nlohmann reader takes,
// and read what the engine writes: the bridge and stored data depend on it.
#include <gtest/gtest.h>
#include <lua.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "core/asset_table.hpp"

namespace {

using Json = nlohmann::json;

int searchEmbedded(lua_State* L) {
  std::string name = luaL_checkstring(L, 1);
  auto asset = q::AssetTable::embedded().find("/lua/" + name + ".lua");
  if (!asset) {
    lua_pushfstring(L, "no built-in module %s", name.c_str());
    return 1;
  }
  std::string chunk = "#" + name;
  if (luaL_loadbuffer(L, asset->data.data(), asset->data.size(), chunk.c_str()) != LUA_OK) return lua_error(L);
  lua_pushstring(L, chunk.c_str());
  return 2;
}

struct LuaState {
  std::unique_ptr<lua_State, decltype(&lua_close)> L{luaL_newstate(), &lua_close};
  LuaState() {
    luaL_openlibs(L.get());
    lua_getglobal(L.get(), "package");
    lua_getfield(L.get(), -1, "searchers");
    lua_pushcfunction(L.get(), searchEmbedded);
    lua_rawseti(L.get(), -2, 2);
    lua_pop(L.get(), 2);
  }
  // Runs code that returns one string; the string's bytes.
  std::string run(const std::string& code, const std::string& arg = {}) {
    lua_State* s = L.get();
    if (luaL_loadstring(s, code.c_str()) != LUA_OK) throw std::runtime_error(lua_tostring(s, -1));
    lua_pushlstring(s, arg.data(), arg.size());
    if (lua_pcall(s, 1, 1, 0) != LUA_OK) {
      std::string err = lua_tostring(s, -1);
      lua_pop(s, 1);
      throw std::runtime_error(err);
    }
    size_t len = 0;
    const char* p = lua_tolstring(s, -1, &len);
    std::string out(p ? p : "", len);
    lua_pop(s, 1);
    return out;
  }
};

TEST(LuaMsgpackInterop, EngineReadsWhatLuaPacks) {
  struct Case {
    const char* lua;
    const char* json;
    bool integer;  // the engine must see an integer, not a float
  };
  const std::vector<Case> cases = {
      {"0", "0", true},
      {"300", "300", true},
      {"-1", "-1", true},
      {"-40000", "-40000", true},
      {"1 << 40", "1099511627776", true},
      {"math.mininteger", "-9223372036854775808", true},
      {"1.5", "1.5", false},
      {"2.0", "2.0", false},
      {"string.rep('x', 40)", "\"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\"", false},
      {"'h\\u{e9}'", "\"h\u00e9\"", false},
      {"{}", "[]", false},
      {"{1, 'two', {3}}", "[1, \"two\", [3]]", false},
      {"{x = 1.25, y = -2, tags = {'a'}}", "{\"x\": 1.25, \"y\": -2, \"tags\": [\"a\"]}", false},
      {"{[1] = 'a', [3] = 'c'}", "{\"1\": \"a\", \"3\": \"c\"}", false},
      {"true", "true", false},
      {"nil", "null", false},
  };
  LuaState lua;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lua);
    std::string bytes = lua.run(std::string("return require('engine/msgpack').pack(") + c.lua + ")");
    Json got;
    if (std::string(c.lua) == "{[1] = 'a', [3] = 'c'}") {
      // integer keys stay integers in MessagePack; nlohmann only takes text keys
      EXPECT_THROW(got = Json::from_msgpack(bytes), Json::parse_error);
      continue;
    }
    ASSERT_NO_THROW(got = Json::from_msgpack(bytes));
    EXPECT_EQ(got, Json::parse(c.json));
    if (c.integer) {
      EXPECT_TRUE(got.is_number_integer());
    }
  }
}

TEST(LuaMsgpackInterop, LuaReadsWhatTheEngineWrites) {
  const std::vector<Json> values = {
      Json::parse(R"({"obj": 12, "name": "node", "pos": {"x": 1.5, "y": -2, "z": 0}, "list": [1, 2, 3]})"),
      Json::parse(R"([true, false, -1, 255, 65536, 4294967296, -2147483649, 0.1, 1e300])"),
      Json(std::string(70000, 'q')),
      Json::array(),
  };
  LuaState lua;
  // unpack in Lua, then write JSON in Lua, and read that JSON here
  const std::string code =
      "local bytes = ...\n"
      "local v = require('engine/msgpack').unpack(bytes)\n"
      "if type(v) == 'table' and next(v) == nil then return '[]' end\n"
      "return require('engine/json').encode(v, nil)\n";
  for (const auto& v : values) {
    SCOPED_TRACE(v.dump().substr(0, 80));
    auto packed = Json::to_msgpack(v);
    std::string text = lua.run(code, std::string(packed.begin(), packed.end()));
    Json back = Json::parse(text);
    EXPECT_EQ(back, v);
  }
  // binary from the engine arrives as a Lua string
  Json bin = Json::binary({0, 1, 2, 255});
  auto packed = Json::to_msgpack(bin);
  EXPECT_EQ(lua.run("return require('engine/msgpack').unpack(...)", std::string(packed.begin(), packed.end())),
            std::string("\x00\x01\x02\xff", 4));
}

TEST(LuaMsgpackInterop, BadBytesFailWithAnError) {
  LuaState lua;
  const std::vector<std::string> inputs = {std::string("\x93\x01", 2), std::string("\xc1"),
                                           std::string("\xdb\xff\xff\xff\xff", 5), std::string("\x01\x02", 2)};
  for (const auto& in : inputs) {
    EXPECT_THROW(lua.run("return require('engine/msgpack').unpack(...)", in), std::runtime_error);
  }
}

}  // namespace
