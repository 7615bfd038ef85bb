// The engine side of scripts' engine calls: a runtime library answers the
// messages "{library}.{function}" that Lua sends through
// `_internal.sendMessage`. Each library derives from RuntimeLibrary, names
// itself ("sceneobject") and lists its functions; the ScriptRuntime
// dispatches to them through a sorted name table.
//
//   class SceneObjectLib : public RuntimeLibrary {
//    public:
//     SceneObjectLib() : RuntimeLibrary("sceneobject") {}
//     Functions functions() override {
//       return {{"getName", [this](CallContext& c) -> LibAnswer { ... }}};
//     }
//   };
//   void registerSceneLibraries(ScriptRuntime& rt) { rt.add(std::make_unique<SceneObjectLib>()); }
//
// A function answers a value (Json; nothing is null, which Lua sees as nil)
// or a promise (Pending<Json> or Task<Json>): Lua then gets a handle at once
// and its promise settles when the engine's does. A function that throws is
// logged with the target name and answers nothing.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/pending.hpp"
#include "core/task.hpp"

namespace q::model {
class ItemRepo;
}

namespace q::engine {
class Engine;
class LoadingManager;
class SgItem;
class ItemInstance;
}  // namespace q::engine

namespace q::scripting {

class ScriptRuntime;
class ScriptEngine;

// A buffer that came with the message, over the host's memory (valid only
// during the call): bytes for type 0, floats for type 1.
struct MessageBuffer {
  int type = 0;
  std::span<std::uint8_t> bytes;
  std::span<float> floats;
};

class LibAnswer {
 public:
  LibAnswer() = default;  // nothing
  LibAnswer(Json value) : value_(std::move(value)) {}
  LibAnswer(Pending<Json> promise) : promise_(std::move(promise)) {}
  LibAnswer(Task<Json> task) : task_(std::make_shared<Task<Json>>(std::move(task))) {}
  template <class T>
    requires std::is_constructible_v<Json, T> && (!std::is_same_v<std::decay_t<T>, Json>) &&
             (!std::is_same_v<std::decay_t<T>, LibAnswer>)
  LibAnswer(T&& value) : value_(Json(std::forward<T>(value))) {}

  bool isPromise() const { return promise_.has_value() || task_ != nullptr; }
  const Json& value() const { return value_; }
  Json& value() { return value_; }
  // The promise; a task is started on `ex` the first time.
  Pending<Json> promise(Executor ex);

 private:
  Json value_;
  std::optional<Pending<Json>> promise_;
  std::shared_ptr<Task<Json>> task_;
};

// What a library function gets.
struct CallContext {
  const Json& payload;                  // decoded; tables with keys 1..n are arrays
  std::span<MessageBuffer> buffers;
  const std::string& scriptId;          // calling instance, "" from a global hook
  const std::string& target;            // "lib.func"
  ScriptRuntime& runtime;

  engine::Engine& engine() const;
  engine::LoadingManager& loadingManager() const;
  model::ItemRepo& itemRepo() const;
  ScriptEngine& scriptEngine() const;
};

using LibFn = std::function<LibAnswer(CallContext&)>;

class RuntimeLibrary {
 public:
  using Functions = std::vector<std::pair<std::string_view, LibFn>>;

  explicit RuntimeLibrary(std::string name) : name_(std::move(name)) {}
  virtual ~RuntimeLibrary();
  RuntimeLibrary(const RuntimeLibrary&) = delete;
  RuntimeLibrary& operator=(const RuntimeLibrary&) = delete;

  const std::string& name() const { return name_; }
  // Called once when the library is added; names must be unique and outlive
  // the library (literals).
  virtual Functions functions() = 0;
  // On every reset of the scripting state: drop what scripts made. The base
  // releases the item instances kept for scripts; call it when overriding.
  virtual void dispose();

  // ---- helpers for the functions
  engine::Engine& engine() const;
  engine::LoadingManager& loadingManager() const;
  model::ItemRepo& itemRepo() const;
  ScriptRuntime& runtime() const { return *runtime_; }
  // Keeps an item instance loaded for scripts until dispose.
  void keepInstance(std::string referenceId, std::shared_ptr<engine::ItemInstance> instance);
  std::size_t keptInstances() const { return kept_.size(); }
  // The engine object behind a handle (a number, or a handle/object table
  // with `_handle` or `id`) when it is of class T; null otherwise.
  template <class T>
  T* objectOf(const Json& handle) const;
  // Option tables from Lua into engine options: keys get an upper-case
  // first letter; Lua item and scene objects become engine objects' ids.
  Json toEngineOptions(const Json& options) const;

 private:
  friend class ScriptRuntime;
  std::string name_;
  ScriptRuntime* runtime_ = nullptr;
  std::vector<std::pair<std::string, std::shared_ptr<engine::ItemInstance>>> kept_;
};

// Registration functions of the parts' libraries; the ScriptEngine calls
// each once when it is made. Each part defines its own in a fixed file
// (corelib: libs/core_registration.cpp, sceneapi: libs/scene_registration.cpp,
// items: items/registration.cpp, with makeScriptItems); until that file
// exists, an empty stand-in of the host is linked.
void registerHostLibraries(ScriptRuntime& runtime);   // console, tools
void registerCoreLibraries(ScriptRuntime& runtime);   // events, system, storage, variables, controllers, pointer
void registerSceneLibraries(ScriptRuntime& runtime);  // sceneobject, sg*, item, loader, project, ...
void registerItemLibraries(ScriptRuntime& runtime);   // script items' own, if any

}  // namespace q::scripting
