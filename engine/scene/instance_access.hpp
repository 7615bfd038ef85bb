// What scene nodes read from item instances beyond ItemInstance's own
// interface. An instance class of the loading part implements the one that
// fits its content; a node checks with dynamic_cast and falls back to the
// instance's object when it is not implemented.
#pragma once
#include <memory>

#include "engine/builders/typeface.hpp"
#include "engine/render/model_convert.hpp"

namespace q::engine {

// A loaded model (Mesh and Points items): the plain data (animation clips,
// node order) and the converted objects, so a node can clone the objects
// and drive its own animation mixer over the clone.
class ModelSource {
 public:
  virtual ~ModelSource() = default;
  virtual std::shared_ptr<const loaders::ModelData> modelData() const = 0;
  virtual std::shared_ptr<render::ModelInstance> modelInstance() const = 0;
};

// A live material (Material items; a CanvasTexture gives its unlit material).
class MaterialSource {
 public:
  virtual ~MaterialSource() = default;
  virtual std::shared_ptr<render::Material> liveMaterial() const = 0;
};

// A Font item's typeface (Text nodes; Billboards draw with it too).
class FontSource {
 public:
  virtual ~FontSource() = default;
  virtual builders::TypefacePtr typeface() const = 0;
};

}  // namespace q::engine
