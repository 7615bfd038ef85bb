// storage.*: the playing game's key-value store. Every game has its own
// namespace "item_{game item id}" in the engine's script storage, opened
// on first use.
#include <stdexcept>

#include "engine/engine.hpp"
#include "engine/loading/instances/project_instance.hpp"
#include "engine/storage.hpp"
#include "scripting/libs/core_libs.hpp"

namespace q::scripting {
namespace {

class StorageLib : public RuntimeLibrary {
 public:
  StorageLib() : RuntimeLibrary("storage") {}

  Functions functions() override {
    return {
        {"get", [this](CallContext& c) -> LibAnswer {
           auto value = store().get(corelib::requireText(c.payload, "key"));
           return value ? LibAnswer(*value) : LibAnswer();
         }},
        {"set", [this](CallContext& c) -> LibAnswer {
           const std::string key = corelib::requireText(c.payload, "key");
           store().set(key, c.payload.value("value", Json()));
           return {};
         }},
        {"remove", [this](CallContext& c) -> LibAnswer {
           store().remove(corelib::requireText(c.payload, "key"));
           return {};
         }},
        {"clear", [this](CallContext&) -> LibAnswer {
           store().clear();
           return {};
         }},
        {"keys", [this](CallContext&) -> LibAnswer { return Json(store().keys()); }},
    };
  }

 private:
  engine::ScriptStorage& store() {
    engine::Engine& e = engine();
    // Without a game (a bare engine running a Lua file) the namespace has no id.
    const std::string name = "item_" + (e.project() ? e.project()->getId() : std::string());
    if (!e.storage() || e.storage()->databaseName() != name) e.initStorage(name);
    if (!e.storage()) throw std::runtime_error("the script storage could not be opened");
    return *e.storage();
  }
};

}  // namespace

std::unique_ptr<RuntimeLibrary> makeStorageLib() { return std::make_unique<StorageLib>(); }

}  // namespace q::scripting
