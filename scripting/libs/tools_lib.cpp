#include "scripting/libs/tools_lib.hpp"

#include "core/log.hpp"

namespace q::scripting {

std::string inspectLine(const Json& value) {
  std::string text;
  try {
    text = value.dump(2, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception& e) {
    text = std::string("(not showable: ") + e.what() + ")";
  }
  return "[LUA]: " + text;
}

RuntimeLibrary::Functions ToolsLib::functions() {
  return {
      {"inspect", [](CallContext& c) -> LibAnswer {
         log::info(inspectLine(c.payload));
         return {};
       }},
  };
}

}  // namespace q::scripting
