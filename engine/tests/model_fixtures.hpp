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

// A root node with a "Body" child carrying the triangle, and a clip "Slide"
// moving the body from x 0 to x 10 in one second.
inline std::string slidingTriangleGlb() {
  loaders::ModelData m = triangleModel();
  loaders::NodeData root;
  root.name = "Root";
  root.children = {1};
  loaders::NodeData body;
  body.name = "Body";
  body.mesh = 0;
  m.nodes = {root, body};
  m.sceneRoots = {0};
  loaders::AnimationClip clip;
  clip.name = "Slide";
  loaders::AnimationChannel ch;
  ch.node = 1;
  ch.path = loaders::AnimationPath::Translation;
  ch.times = {0, 1};
  ch.values = {0, 0, 0, 10, 0, 0};
  clip.channels.push_back(ch);
  clip.duration = 1;
  m.animations.push_back(clip);
  return glbBytes(m);
}

}  // namespace q::engine::test
