// Small models for the engine tests, written as glb by the loaders' writer.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "engine/loaders/loaders.hpp"

namespace q::engine::test {

// One mesh with a single triangle (0,0,0), (2,0,0), (0,4,0) facing +z.
inline loaders::ModelData triangleModel() {
  loaders::ModelData m;
  loaders::MeshData mesh;
  loaders::PrimitiveData prim;
  prim.positions = {{0, 0, 0}, {2, 0, 0}, {0, 4, 0}};
  prim.normals = {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}};
  prim.indices = {0, 1, 2};
  mesh.primitives.push_back(std::move(prim));
  m.meshes.push_back(std::move(mesh));
  return m;
}

inline std::string glbBytes(const loaders::ModelData& m) {
  auto bytes = loaders::writeGltf(m);
  EXPECT_TRUE(bytes.ok()) << bytes.error;
  return bytes.ok() ? std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size()) : std::string();
}

}  // namespace q::engine::test
