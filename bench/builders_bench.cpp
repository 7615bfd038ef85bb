// Building the geometry of a long text and of a dense ribbon, each against
// the baseline of writing the same number of vertices and indices into
// fresh arrays: the gap is what outlines, triangulation, formulas and
// frames cost on top of producing the data at all.
#include <benchmark/benchmark.h>

#include <string>

#include "engine/builders/ribbon.hpp"
#include "engine/builders/text_geometry.hpp"

namespace {

using namespace q::builders;
using namespace q::render;

const std::string& longText() {
  static const std::string text = [] {
    std::string t;
    while (t.size() < 1000) t += "Quillora Studio 2026: extruded text, 8 & @ glyphs.\n";
    return t;
  }();
  return text;
}

RibbonParams denseRibbon() {
  RibbonParams p;
  p.ringVertexCount = 128;
  p.pathStepCount = 1024;
  p.ringX = "cos(theta) * 0.5 * (1 + 0.2 * sin(8 * theta + t))";
  p.ringZ = "sin(theta) * 0.5";
  p.pathX = "cos(t)";
  p.pathY = "t * 0.2";
  p.pathZ = "sin(t)";
  p.endTime = 20;
  p.scale = "1 + 0.3 * sin(t * 2)";
  p.twist = "t * PI * 2";
  p.vertexColors = true;
  p.colorR = "abs(sin(t))";
  return p;
}

// Writes `vertices` positions, normals, uvs and uv2s and `indices` indices,
// the way a builder ends.
GeometryPtr fill(size_t vertices, size_t indices) {
  std::vector<float> pos, nrm, uv;
  std::vector<uint32_t> index;
  pos.reserve(vertices * 3);
  nrm.reserve(vertices * 3);
  uv.reserve(vertices * 2);
  index.reserve(indices);
  for (size_t i = 0; i < vertices; ++i) {
    float f = float(i);
    pos.insert(pos.end(), {f, f, f});
    nrm.insert(nrm.end(), {0, 0, 1});
    uv.insert(uv.end(), {f, f});
  }
  for (size_t i = 0; i < indices; ++i) index.push_back(uint32_t(i % vertices));
  auto g = std::make_shared<Geometry>();
  g->setAttribute(Attrib::Position, std::move(pos), 3);
  g->setAttribute(Attrib::Normal, std::move(nrm), 3);
  std::vector<float> uv2 = uv;
  g->setAttribute(Attrib::Uv, std::move(uv), 2);
  g->setAttribute(Attrib::Uv2, std::move(uv2), 2);
  g->index = std::move(index);
  g->computeBounds();
  return g;
}

void BM_TextGeometry(benchmark::State& state) {
  TypefacePtr face = Typeface::builtin();
  TextParams p;
  size_t vertices = 0;
  for (auto _ : state) {
    GeometryPtr g = buildTextGeometry(*face, longText(), p);
    vertices = g->vertexCount();
    benchmark::DoNotOptimize(g);
  }
  state.counters["vertices"] = double(vertices);
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(vertices));
}
BENCHMARK(BM_TextGeometry)->Unit(benchmark::kMillisecond);

void BM_TextBaselineFill(benchmark::State& state) {
  GeometryPtr ref = buildTextGeometry(*Typeface::builtin(), longText(), TextParams{});
  for (auto _ : state) benchmark::DoNotOptimize(fill(ref->vertexCount(), ref->index.size()));
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(ref->vertexCount()));
}
BENCHMARK(BM_TextBaselineFill)->Unit(benchmark::kMillisecond);

void BM_RibbonGeometry(benchmark::State& state) {
  const RibbonParams p = denseRibbon();
  size_t vertices = 0;
  for (auto _ : state) {
    GeometryPtr g = buildRibbonGeometry(p);
    vertices = g->vertexCount();
    benchmark::DoNotOptimize(g);
  }
  state.counters["vertices"] = double(vertices);
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(vertices));
}
BENCHMARK(BM_RibbonGeometry)->Unit(benchmark::kMillisecond);

void BM_RibbonBaselineFill(benchmark::State& state) {
  GeometryPtr ref = buildRibbonGeometry(denseRibbon());
  for (auto _ : state) benchmark::DoNotOptimize(fill(ref->vertexCount(), ref->index.size()));
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(ref->vertexCount()));
}
BENCHMARK(BM_RibbonBaselineFill)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
