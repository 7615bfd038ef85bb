// The live scene against the content model, in one run:
//   Prepare          baseline: the stored 10,000-block scene -> prepared tree
//   BuildLiveScene   the prepared tree -> scene nodes and their render objects
//   SetterAlone      baseline: one ItemRepo field change nobody shows
//   FieldChangeToLiveNode  one field change reaching its live node (event,
//                    engine routing, node update of the container)
// Goals: building costs no more than preparing; a change reaching the node
// at most 10 times the setter alone (engine/scene/README.md has the figures).
#include <benchmark/benchmark.h>

#include <filesystem>

#include "core/clock.hpp"
#include "core/event_loop.hpp"
#include "core/log.hpp"
#include "core/worker_pool.hpp"
#include "engine/engine.hpp"
#include "engine/render/scene.hpp"
#include "engine/scene/scene_graph.hpp"
#include "platform/api_client.hpp"
#include "platform/event_bus.hpp"
#include "platform/model/item_repo.hpp"
#include "platform/model/stored_form.hpp"
#include "platform/session/client_session.hpp"

using namespace q;
using namespace q::model;

namespace {

// The same mix as the content model's benchmark: nested, every field stored.
Json makeStoredScene(ItemRepo& repo) {
  PreparedItem* item = repo.createItem("Scene");
  Block& root = *item->field("Scenegraph")->blocks[0];
  const char* types[] = {"Box", "Group", "Lightsource", "Mesh", "Sphere", "Camera", "Text", "Audio"};
  std::vector<Block*> parents{&root};
  for (int i = 0; i < 10000; ++i) {
    auto templ = TemplateRegistry::global().getTemplate("Scene", "Scenegraph", types[i % 8]);
    Block* parent = parents[static_cast<std::size_t>(i) % parents.size()];
    Block* b = repo.addBlockToParent(repo.createNewBlock(templ, parent, item), *parent);
    repo.setFieldValue(*b->findField("Name"), "node " + std::to_string(i));
    if (i % 8 == 1 && parents.size() < 400) parents.push_back(b);
  }
  FlatForm flat = flattenContent(*item, false);
  Json out = item->record;
  out["_id"] = "5c00000000000000000000aa";
  out["name"] = "Bench";
  out["type"] = "Scene";
  out["attributes"] = std::move(flat.attributes);
  out["links"] = std::move(flat.links);
  return out;
}

// An engine over a session that never goes to the network.
struct World {
  EventLoop loop;
  VirtualClock clock;
  EventBus bus{loop.executor()};
  std::unique_ptr<ApiClient> api;
  std::unique_ptr<session::ClientSession> session;
  WorkerPool workers{1};
  std::unique_ptr<engine::Engine> engine;
  World() {
    log::setStderrEnabled(false);
    ApiClientOptions o;
    o.environment = "local";
    o.usePersistentStorage = false;
    api = std::make_unique<ApiClient>(loop.executor(), clock, bus, o);
    session = std::make_unique<session::ClientSession>(*api, session::SessionOptions{});
    engine::EngineDeps deps{loop.executor(), clock, *session, workers, std::filesystem::temp_directory_path()};
    engine = std::make_unique<engine::Engine>(deps);
  }
  ~World() {
    engine.reset();
    session.reset();
    api.reset();
  }
};

const Json& storedScene() {
  static const Json scene = [] {
    World w;
    return makeStoredScene(w.session->itemRepo());
  }();
  return scene;
}

std::unique_ptr<PreparedItem> prepare(Json record) {
  auto item = std::make_unique<PreparedItem>();
  item->record = std::move(record);
  item->id = "5c00000000000000000000aa";
  item->type = "Scene";
  PrepareContext ctx;
  ctx.findItem = [](const std::string&) { return nullptr; };
  prepareContent(*item, ctx);
  return item;
}

template <class T>
void discard(benchmark::State& state, T& value) {
  state.PauseTiming();
  { T gone = std::move(value); }
  state.ResumeTiming();
}

void Prepare(benchmark::State& state) {
  const Json& stored = storedScene();
  for (auto _ : state) {
    state.PauseTiming();
    Json record = stored;
    state.ResumeTiming();
    auto item = prepare(std::move(record));
    benchmark::DoNotOptimize(item.get());
    discard(state, item);
  }
}

void BuildLiveScene(benchmark::State& state) {
  World w;
  auto item = prepare(storedScene());
  Block* root = item->field("Scenegraph")->blocks[0].get();
  std::size_t nodes = 0;
  for (auto _ : state) {
    auto graph = std::make_unique<engine::SceneGraph>(*w.engine);
    auto scene = std::make_shared<render::Scene>();
    w.loop.runTask(graph->createFromScene(scene, root, item.get()));
    state.PauseTiming();
    nodes = 0;
    graph->forEachItem([&](engine::SgItem&) { ++nodes; });
    graph.reset();
    w.loop.poll();
    state.ResumeTiming();
  }
  state.counters["nodes"] = static_cast<double>(nodes);
}

Block* addBox(ItemRepo& repo, PreparedItem* item) {
  Block& root = *item->field("Scenegraph")->blocks[0];
  return repo.addBlockToParent(
      repo.createNewBlock(TemplateRegistry::global().getTemplate("Scene", "Scenegraph", "Box"), &root, item), root);
}

Json transformAt(double x) {
  Json t = Json::object();
  t["position"] = Json{{"x", x}, {"y", 0}, {"z", 0}};
  t["rotation"] = Json{{"x", 0}, {"y", 0}, {"z", 0}, {"w", 1}};
  t["scale"] = Json{{"x", 1}, {"y", 1}, {"z", 1}};
  return t;
}

void SetterAlone(benchmark::State& state) {
  World w;  // the same repository kind, with no node showing the block
  auto& repo = w.session->itemRepo();
  PreparedItem* item = repo.createItem("Scene");
  Block* box = addBox(repo, item);
  FieldInstance& transform = *box->findField("Transform");
  repo.setUndoRecording(false);
  double x = 0;
  for (auto _ : state) repo.setFieldValue(transform, transformAt(x += 1));
}

void FieldChangeToLiveNode(benchmark::State& state) {
  World w;
  auto& repo = w.session->itemRepo();
  PreparedItem* item = repo.createItem("Scene");
  Block* box = addBox(repo, item);
  auto graph = std::make_unique<engine::SceneGraph>(*w.engine);
  w.loop.runTask(graph->createFromScene(std::make_shared<render::Scene>(), item->field("Scenegraph")->blocks[0].get(), item));
  engine::SgItem* node = graph->findItemByBlockId(box->id).node;
  FieldInstance& transform = *box->findField("Transform");
  repo.setUndoRecording(false);
  double x = 0;
  for (auto _ : state) repo.setFieldValue(transform, transformAt(x += 1));
  if (!node || node->getContainer()->position.x != static_cast<float>(x)) state.SkipWithError("the node did not follow");
}

}  // namespace

BENCHMARK(Prepare)->Unit(benchmark::kMillisecond);
BENCHMARK(BuildLiveScene)->Unit(benchmark::kMillisecond);
BENCHMARK(SetterAlone)->Unit(benchmark::kMicrosecond);
BENCHMARK(FieldChangeToLiveNode)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
