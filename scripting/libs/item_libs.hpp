// The item libraries: `item` (also serving `mesh` and `texture`), `video`,
// `object`, `loader`, `project`, `sceneentry`.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "scripting/host/runtime_library.hpp"
#include "scripting/libs/scene_support.hpp"

namespace q::scripting {

class ItemLibrary : public scene::SceneLibrary {
 public:
  explicit ItemLibrary(std::string name) : SceneLibrary(std::move(name)) {}
  Functions functions() override;

 private:
  static LibAnswer setField(CallContext& c, const char* valueKey);
  LibAnswer holdAndAnswer(CallContext& c, const std::string& itemId);
};

class VideoLibrary : public RuntimeLibrary {
 public:
  VideoLibrary() : RuntimeLibrary("video") {}
  Functions functions() override;
};

// Handle objects' own library: no functions.
class ObjectLibrary : public RuntimeLibrary {
 public:
  ObjectLibrary() : RuntimeLibrary("object") {}
  Functions functions() override { return {}; }
};

class LoaderLibrary : public scene::SceneLibrary {
 public:
  LoaderLibrary() : SceneLibrary("loader") {}
  Functions functions() override;
};

class ProjectLibrary : public RuntimeLibrary {
 public:
  ProjectLibrary() : RuntimeLibrary("project") {}
  Functions functions() override;
};

class SceneEntryLibrary : public RuntimeLibrary {
 public:
  SceneEntryLibrary() : RuntimeLibrary("sceneentry") {}
  Functions functions() override;
};

std::vector<std::unique_ptr<RuntimeLibrary>> makeItemLibraries();

}  // namespace q::scripting
