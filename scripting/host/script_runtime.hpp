// The script runtime: the engine-side dispatcher of scripts' engine calls
// (libraries by name, one sorted name table of "lib.func"), the object
// handle registry through which engine objects reach Lua, and the snapshot
// and animation registries. One per ScriptEngine; `dispose` on every reset.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "core/name_table.hpp"
#include "scripting/host/runtime_library.hpp"

namespace q::engine {
class Engine;
class SgItem;
class ItemInstance;
}  // namespace q::engine

namespace q::scripting {

class ScriptEngine;

// A running animation a script started (cancelled on dispose).
struct RunningAnimation {
  std::function<void()> cancel;
};

class ScriptRuntime {
 public:
  ScriptRuntime(engine::Engine* engine, ScriptEngine* scriptEngine);
  ~ScriptRuntime();
  ScriptRuntime(const ScriptRuntime&) = delete;
  ScriptRuntime& operator=(const ScriptRuntime&) = delete;

  // Libraries are added before the first dispatch; a second library of the
  // same name replaces nothing and is refused (logged).
  void add(std::unique_ptr<RuntimeLibrary> library);
  RuntimeLibrary* library(std::string_view name) const;
  std::vector<std::string> libraryNames() const;

  // "lib.func": logs "Unknown lib: {library}" / "Unknown func {function} in
  // lib {library}" and answers nothing for unknown targets; a throwing
  // function is logged as "Error calling '{function}' from Lua: ..." and
  // answers nothing.
  LibAnswer dispatch(std::string_view target, const Json& payload, std::span<MessageBuffer> buffers,
                     const std::string& scriptId);

  // ---- object handles
  // {_isHandle, id, type, basetype[, nodeId]}; -1 for nothing.
  Json handleOf(engine::SgItem* node);
  Json handleOf(engine::ItemInstance* item);
  Json handleOf(std::nullptr_t) { return -1; }
  // Any other kind of object: logged and nothing.
  template <class T>
    requires(!std::is_base_of_v<engine::SgItem, T> && !std::is_base_of_v<engine::ItemInstance, T>)
  Json handleOf(T*) {
    cannotHandle();
    return Json();
  }
  // The handle number of an object, or 0 when it has none yet.
  std::int64_t handleNumber(const void* object) const;
  engine::SgItem* nodeOf(std::int64_t handle) const;
  engine::ItemInstance* itemOf(std::int64_t handle) const;
  // A handle from Lua: a number or a table with `_handle` or `id`; 0 when none.
  static std::int64_t handleFrom(const Json& value);
  template <class T>
  T* objectOf(const Json& handle) const {
    std::int64_t h = handleFrom(handle);
    if constexpr (std::is_base_of_v<engine::SgItem, T>) {
      return dynamic_cast<T*>(nodeOf(h));
    } else {
      return dynamic_cast<T*>(itemOf(h));
    }
  }
  // The engine object went away: its handle answers nothing from now on.
  void forget(const void* object);
  std::size_t handleCount() const { return objects_.size(); }

  // ---- snapshots and animations (counters from 1)
  int addSnapshot(Json snapshot);
  const Json* snapshot(int id) const;
  void removeSnapshot(int id);
  int addAnimation(RunningAnimation animation);
  void removeAnimation(int id);
  std::size_t snapshotCount() const { return snapshots_.size(); }
  std::size_t animationCount() const { return animations_.size(); }

  // Registries emptied, animations cancelled, every library's dispose
  // (failures logged).
  void dispose();

  engine::Engine* engine() const { return engine_; }
  ScriptEngine* scriptEngine() const { return scriptEngine_; }

 private:
  using Object = std::variant<engine::SgItem*, engine::ItemInstance*>;
  void buildTable();
  void cannotHandle();

  engine::Engine* engine_;
  ScriptEngine* scriptEngine_;
  std::vector<std::unique_ptr<RuntimeLibrary>> libraries_;
  std::unique_ptr<NameTable<RuntimeLibrary*>> libTable_;
  // Per library the table of its functions, keyed by the library pointer.
  std::unordered_map<const RuntimeLibrary*, std::unique_ptr<NameTable<LibFn>>> fnTables_;
  std::unordered_map<const RuntimeLibrary*, RuntimeLibrary::Functions> fnStore_;

  std::int64_t nextHandle_ = 1;
  std::unordered_map<const void*, std::int64_t> handles_;   // object -> handle
  struct Entry {
    Object object;
    std::shared_ptr<bool> life;  // a node's; false once it is gone
  };
  std::unordered_map<std::int64_t, Entry> objects_;         // handle -> object
  std::unordered_map<std::string, std::int64_t> byObjectId_;  // engine object id -> handle

  int nextSnapshot_ = 1;
  std::map<int, Json> snapshots_;
  int nextAnimation_ = 1;
  std::map<int, RunningAnimation> animations_;
};

template <class T>
T* RuntimeLibrary::objectOf(const Json& handle) const {
  return runtime_ ? runtime_->objectOf<T>(handle) : nullptr;
}

}  // namespace q::scripting
