// The package of a game whose scene holds 10,000 blocks (flattened
// attributes, as items store them) and a few textures:
//   ParseJson    baseline: parsing the same item records from their text
//   ReadPackage  the whole read: header, gunzip, metadata and folders
//                parsed, every file sliced and checked
// Target: ReadPackage at most 1.5x ParseJson.
#include <benchmark/benchmark.h>

#include <random>

#include "formats/package_file.hpp"

using namespace q;
using namespace q::formats;

namespace {

struct Game {
  std::string metadataText;
  std::string file;
};

const Game& game() {
  static const Game g = [] {
    PackageWriter w;
    const char* types[] = {"Box", "Group", "Lightsource", "Mesh", "Sphere", "Camera", "Text", "Audio"};
    Json attrs = Json::object();
    std::vector<std::string> paths;
    for (int i = 0; i < 10000; ++i) {
      std::string path = "Scenegraph[" + std::to_string(i % 100) + "]";
      if (i >= 100) path += "[" + std::to_string(i / 100) + "]";
      attrs[path + "#usage"] = "Block";
      attrs[path + "#type"] = types[i % 8];
      attrs[path + "#id"] = "b" + std::to_string(100000 + i);
      attrs[path + "->Name"] = "node " + std::to_string(i);
      attrs[path + "->Transform"] = {{"position", {{"x", i * 0.5}, {"y", 1.25}, {"z", -i * 0.125}}},
                                     {"rotation", {{"w", 1}, {"x", 0}, {"y", 0}, {"z", 0}}},
                                     {"scale", {{"x", 1}, {"y", 1}, {"z", 1}}}};
      attrs[path + "->Color"] = {{"r", i % 256}, {"g", 128}, {"b", 64}, {"a", 255}};
      attrs[path + "->CastShadows"] = i % 3 == 0;
    }
    std::mt19937 rng(7);
    Json links = Json::array();
    for (int t = 0; t < 8; ++t) {
      std::string bytes(32 * 1024, '\0');
      for (char& c : bytes) c = static_cast<char>(rng() & 0xff);
      std::string id = "tex" + std::to_string(t);
      std::uint64_t off = w.addFile(bytes, "hash" + std::to_string(t));
      w.items()[id] = {{"_id", id}, {"name", id}, {"type", "Image"}, {"folder", {{"_id", "f2"}}},
                       {"filesize", bytes.size()}, {"packageFileOffset", off}, {"mimeType", "image/png"}};
      links.push_back({{"to", id}, {"usage", "Scenegraph[" + std::to_string(t) + "]->Texture"}});
    }
    w.items()["scene"] = {{"_id", "scene"}, {"name", "Scene"}, {"type", "Scene"}, {"folder", {{"_id", "f1"}}},
                          {"attributes", std::move(attrs)}, {"links", std::move(links)}};
    w.items()["main"] = {{"_id", "main"}, {"name", "Main"}, {"type", "Project"}, {"folder", {{"_id", "f1"}}},
                         {"links", Json::array({{{"to", "scene"}, {"usage", "Scenes[0]->Scene"}}})}};
    w.folders()["f1"] = {{"_id", "f1"}, {"parent", "0"}, {"name", "Game"}};
    w.folders()["f2"] = {{"_id", "f2"}, {"parent", "f1"}, {"name", "textures"}};
    w.setRoot("main");
    Game out;
    appendJson(out.metadataText, w.items());
    out.file = w.finish();
    return out;
  }();
  return g;
}

void BM_ParseJson(benchmark::State& state) {
  const Game& g = game();
  for (auto _ : state) {
    Json j = Json::parse(g.metadataText);
    benchmark::DoNotOptimize(j);
  }
  state.counters["bytes"] = static_cast<double>(g.metadataText.size());
}
BENCHMARK(BM_ParseJson)->Unit(benchmark::kMillisecond);

void BM_ReadPackage(benchmark::State& state) {
  const Game& g = game();
  for (auto _ : state) {
    PackageContents pc = readPackage(g.file);
    benchmark::DoNotOptimize(pc);
  }
  state.counters["bytes"] = static_cast<double>(g.file.size());
}
BENCHMARK(BM_ReadPackage)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
