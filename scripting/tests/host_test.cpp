// The Lua host and the script engine through their real parts: a Lua state,
// an Engine without a game, engine calls answered by runtime libraries.
#include <gtest/gtest.h>
#include <lua.hpp>

#include "scripting/host/lua_host.hpp"
#include "scripting/host/message_codec.hpp"
#include "scripting/tests/script_env.hpp"
#include "testsupport/log_capture.hpp"

namespace q::scripting {
namespace {

using testing::ScriptEnv;

// A library of the test: answers numbers, records calls, keeps a promise.
class ProbeLib : public RuntimeLibrary {
 public:
  ProbeLib() : RuntimeLibrary("probe") {}
  Functions functions() override {
    return {
        {"double", [](CallContext& c) -> LibAnswer { return c.payload.value("x", 0.0) * 2; }},
        {"later", [this](CallContext&) -> LibAnswer { return pending; }},
        {"fail", [](CallContext&) -> LibAnswer { throw std::runtime_error("probe failed"); }},
        {"sum", [](CallContext& c) -> LibAnswer {
           double s = 0;
           for (auto& b : c.buffers) {
             for (float f : b.floats) s += f;
             if (b.type == 0)
               for (auto v : b.bytes) s += v;
           }
           return s;
         }},
        {"echo", [](CallContext& c) -> LibAnswer { return c.payload; }},
    };
  }
  Pending<Json> pending;
};

// Runs a chunk and answers what it printed ("[LUA]: " lines, prefix cut).
std::vector<std::string> printed(const q::testing::LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& l : log.lines()) {
    auto at = l.find("[LUA]: ");
    if (at != std::string::npos) out.push_back(l.substr(at + 7));
  }
  return out;
}

TEST(ScriptHost, StartsAndLogsInitialised) {
  q::testing::LogCapture log;
  ScriptEnv env;
  EXPECT_TRUE(env.scripts->initialized());
  EXPECT_TRUE(log.contains("Scripting initialized"));
}

TEST(ScriptHost, EngineCallsAreAnsweredAndUnknownTargetsGiveNil) {
  q::testing::LogCapture log;
  ScriptEnv env;
  env.scripts->getScriptRuntime().add(std::make_unique<ProbeLib>());
  ASSERT_TRUE(env.scripts->runCode(R"(
    local _internal = require("engine/_internal")
    print("double", _internal.sendMessage("probe.double", { x = 21 }))
    print("nolib", _internal.sendMessage("nosuchlib.f", {}))
    print("nofn", _internal.sendMessage("probe.nosuch", {}))
    print("fail", _internal.sendMessage("probe.fail", {}))
    local e = _internal.sendMessage("probe.echo", { list = { 1, 2, 3 }, map = { [1] = "a", [3] = "c" }, s = "x" })
    print("echo", #e.list, e.list[3], e.map["1"], e.map["3"], e.s)
  )", "bridge"));
  auto out = printed(log);
  EXPECT_NE(std::find(out.begin(), out.end(), "double\t42.0"), out.end());
  EXPECT_NE(std::find(out.begin(), out.end(), "nolib\tnil"), out.end());
  EXPECT_NE(std::find(out.begin(), out.end(), "nofn\tnil"), out.end());
  EXPECT_NE(std::find(out.begin(), out.end(), "fail\tnil"), out.end());
  EXPECT_NE(std::find(out.begin(), out.end(), "echo\t3\t3\ta\tc\tx"), out.end());
  EXPECT_TRUE(log.contains("Unknown lib: nosuchlib"));
  EXPECT_TRUE(log.contains("Unknown func nosuch in lib probe"));
  EXPECT_TRUE(log.contains("Error calling 'probe.fail' from Lua: probe failed"));
}

TEST(ScriptHost, ALuaErrorNamesTheChunkAndLine) {
  q::testing::LogCapture log;
  ScriptEnv env;
  EXPECT_FALSE(env.scripts->runCode("local x = 1\nlocal y = nil\nreturn y.field\n", "player.lua"));
  EXPECT_TRUE(log.contains("[LUA]: player.lua:3: attempt to index a nil value"));
  // A syntax error too.
  EXPECT_FALSE(env.scripts->runCode("local = 3", "broken.lua"));
  EXPECT_TRUE(log.contains("broken.lua:1:"));
}

TEST(ScriptHost, BufferBytesAndFloatsReachTheEngine) {
  q::testing::LogCapture log;
  ScriptEnv env;
  env.scripts->getScriptRuntime().add(std::make_unique<ProbeLib>());
  ASSERT_TRUE(env.scripts->runCode(R"(
    local _internal = require("engine/_internal")
    local f = _internal.createFloatArrayBuffer({ 1.5, 2.5, nil, 4 })
    local b = _internal.createBuffer(4)
    _internal.writeByte(b, 10)
    _internal.writeByte(b, 20)
    print("sum", _internal.sendMessage("probe.sum", {}, { f, b }))
    _internal.freeBuffer(f)
    _internal.freeBuffer(b)
    print("bad", pcall(_internal.freeBuffer, 12))
    print("poke", pcall(pokeByte, 999, 0, 1))
  )", "buffers"));
  auto out = printed(log);
  EXPECT_NE(std::find(out.begin(), out.end(), "sum\t38.0"), out.end()) << ::testing::PrintToString(out);
  EXPECT_TRUE(log.contains("passed argument is not an object of type buffer"));
  EXPECT_TRUE(log.contains("poke\tfalse"));
}

}  // namespace
}  // namespace q::scripting
