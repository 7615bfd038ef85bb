// The full GLB load (parse, checked accessor reads, conversion to plain data)
// against the baseline of tinygltf's parse alone, on the same 100,352-triangle
// model written by our writer. The gap is what checking and converting cost.
#include <benchmark/benchmark.h>

#include <stdexcept>

#include "engine/loaders/loaders.hpp"
#include "engine/loaders/tinygltf.hpp"

namespace {

using namespace q::loaders;

const Bytes& bigGlb() {
  static const Bytes glb = [] {
    const int n = 224;  // 2 * 224^2 = 100,352 triangles
    PrimitiveData p;
    for (int y = 0; y <= n; ++y)
      for (int x = 0; x <= n; ++x) {
        p.positions.push_back({float(x), float(y), float((x ^ y) & 7) * 0.1f});
        p.normals.push_back({0, 0, 1});
        p.uvs.push_back({float(x) / n, float(y) / n});
      }
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) {
        std::uint32_t a = std::uint32_t(y * (n + 1) + x), b = a + 1, c = a + std::uint32_t(n + 1), d = c + 1;
        p.indices.insert(p.indices.end(), {a, b, d, a, d, c});
      }
    ModelData m;
    m.meshes.push_back({"grid", {p}, {}, {}});
    NodeData node;
    node.mesh = 0;
    m.nodes.push_back(node);
    m.sceneRoots = {0};
    auto r = writeGltf(m);
    if (!r) throw std::runtime_error(r.error);
    return *r;
  }();
  return glb;
}

void BM_LoadModel(benchmark::State& state) {
  const Bytes& glb = bigGlb();
  for (auto _ : state) {
    auto r = loadModel(glb, "big.glb");
    if (!r) state.SkipWithError(r.error.c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(glb.size()));
}

void BM_TinygltfParseOnly(benchmark::State& state) {
  const Bytes& glb = bigGlb();
  for (auto _ : state) {
    tinygltf::TinyGLTF parser;
    tinygltf::Model model;
    std::string err, warn;
    bool ok = parser.LoadBinaryFromMemory(&model, &err, &warn, reinterpret_cast<const unsigned char*>(glb.data()),
                                          unsigned(glb.size()));
    if (!ok) state.SkipWithError(err.c_str());
    benchmark::DoNotOptimize(model);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(glb.size()));
}

BENCHMARK(BM_TinygltfParseOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadModel)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
