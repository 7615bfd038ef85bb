#include "scripting/libs/console_lib.hpp"

#include "core/log.hpp"
#include "scripting/host/script_engine.hpp"
#include "scripting/libs/tools_lib.hpp"

namespace q::scripting {

namespace {

std::string textOf(const Json& payload) {
  if (payload.is_string()) return payload.get<std::string>();
  if (payload.is_null()) return "nil";
  return payload.dump();
}

}  // namespace

RuntimeLibrary::Functions ConsoleLib::functions() {
  return {
      {"log", [](CallContext& c) -> LibAnswer {
         log::info("[LUA]: " + textOf(c.payload));
         return {};
       }},
      {"debug", [](CallContext& c) -> LibAnswer {
         log::info("[LUA]: " + textOf(c.payload));
         return {};
       }},
      {"warning", [](CallContext& c) -> LibAnswer {
         log::warn("[LUA]: " + c.scriptEngine().correctScriptLocs(textOf(c.payload)));
         return {};
       }},
      {"error", [](CallContext& c) -> LibAnswer {
         log::error("[LUA]: " + c.scriptEngine().correctScriptLocs(textOf(c.payload)));
         return {};
       }},
      {"inspect", [](CallContext& c) -> LibAnswer {
         log::info(inspectLine(c.payload));
         return {};
       }},
  };
}

void registerHostLibraries(ScriptRuntime& runtime) {
  runtime.add(std::make_unique<ConsoleLib>());
  runtime.add(std::make_unique<ToolsLib>());
}

}  // namespace q::scripting
