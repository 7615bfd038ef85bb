// The item libraries: `item` (also serving `mesh` and `texture`), `video`,
// `object`, `loader`, `project`, `sceneentry`.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "scripting/host/runtime_library.hpp"
#include "scripting/libs/scene_support.hpp"

namespace q::scripting {

class ItemLibrary : public RuntimeLibrary {
 public:
  explicit ItemLibrary(std::string name);
  ~ItemLibrary() override;
  Functions functions() override;

 private:
  static LibAnswer setField(CallContext& c, const char* valueKey);
  scene::Life life_ = std::make_shared<bool>(true);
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

class LoaderLibrary : public RuntimeLibrary {
 public:
  LoaderLibrary() : RuntimeLibrary("loader") {}
  ~LoaderLibrary() override;
  Functions functions() override;

 private:
  scene::Life life_ = std::make_shared<bool>(true);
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
