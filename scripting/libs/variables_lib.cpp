// variables.*: the game's variables, held by the engine under "{set}#{name}".
// The engine logs unknown variables and refused additions itself.
#include <cmath>
#include <stdexcept>

#include "engine/engine.hpp"
#include "engine/variables.hpp"
#include "scripting/libs/core_libs.hpp"

namespace q::scripting {
namespace {

std::string keyOf(const Json& payload) {
  return corelib::requireText(payload, "set") + "#" + corelib::requireText(payload, "name");
}

class VariablesLib : public RuntimeLibrary {
 public:
  VariablesLib() : RuntimeLibrary("variables") {}

  Functions functions() override {
    return {
        {"get", [this](CallContext& c) -> LibAnswer { return engine().variables().get(keyOf(c.payload)); }},
        {"set", [this](CallContext& c) -> LibAnswer {
           engine().variables().set(keyOf(c.payload), c.payload.value("value", Json()));
           return {};
         }},
        {"reset", [this](CallContext& c) -> LibAnswer {
           const std::string key = keyOf(c.payload);
           if (!engine().variables().reset(key)) return {};
           return engine().variables().get(key);
         }},
        {"add", [this](CallContext& c) -> LibAnswer {
           const std::string key = keyOf(c.payload);
           const Json change = c.payload.value("change", Json());
           if (!change.is_number() || !std::isfinite(change.get<double>()))
             throw std::invalid_argument("'change' must be a finite number");
           if (!engine().variables().add(key, change.get<double>())) return {};
           return engine().variables().get(key);
         }},
    };
  }
};

}  // namespace

std::unique_ptr<RuntimeLibrary> makeVariablesLib() { return std::make_unique<VariablesLib>(); }

}  // namespace q::scripting
