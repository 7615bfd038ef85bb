// A scene of 10,000 blocks (mixed node types, nested, every field stored):
//   ParseJson    baseline: parsing the stored item's text alone
//   Prepare      stored form -> field instances, blocks, scripts
//   Flatten      prepared tree -> what a save sends (records as JSON text)
//   FlattenFreshBody  the same into a body of new pages (a session's first save)
//   FreshPages   baseline: only touching as much new memory as that body
//   FlattenRecords  prepared tree -> stored form as records (copies, clipboard)
//   FieldChange  one observed edit: record, dirty mark, event, undo step
// Targets: prepare under 200 ms, flatten under 100 ms, a change under 5 us.
#include <benchmark/benchmark.h>

#include "core/buffer_pool.hpp"
#include "core/event_loop.hpp"
#include "core/log.hpp"
#include "platform/event_bus.hpp"
#include "platform/model/item_repo.hpp"
#include "platform/model/stored_form.hpp"

using namespace q;
using namespace q::model;

namespace {

class NoSource : public ItemSource {
 public:
  Task<Json> aggregateRecursive(std::string) override { co_return Json::array(); }
  Task<Json> aggregate(std::string) override { co_return Json(); }
  Task<Json> publicRecursive(std::string) override { co_return Json::array(); }
  Task<Json> updateItem(Json c) override { co_return c; }
  Task<Json> uploadFile(std::string, std::string, std::string) override { co_return Json(); }
  Task<Json> resolvePath(std::string, std::string, bool) override { co_return Json(); }
};

struct Undo : UndoSink {
  std::vector<UndoStep> steps;
  void addStep(UndoStep s) override {
    if (steps.size() > 4096) steps.clear();
    steps.push_back(std::move(s));
  }
};

// The stored scene, built once through the repository.
const Json& storedScene() {
  static const Json scene = [] {
    log::setStderrEnabled(false);
    EventLoop loop;
    EventBus bus(loop.executor());
    NoSource source;
    ItemRepo repo(source, bus);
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
      if (i % 50 == 0) repo.createNewScript(*b, std::nullopt, nullptr);
    }
    FlatForm flat = flattenContent(*item, false);
    Json out = item->record;
    out["_id"] = "5c0000000000000000000001";
    out["attributes"] = std::move(flat.attributes);
    out["links"] = std::move(flat.links);
    return out;
  }();
  return scene;
}

const std::string& storedText() {
  static const std::string text = storedScene().dump();
  return text;
}

// Preparing takes the stored record over (the repository moves the
// platform's answer into the item), so the copy of it is made by callers.
std::unique_ptr<PreparedItem> prepare(Json record) {
  auto item = std::make_unique<PreparedItem>();
  item->record = std::move(record);
  item->id = "5c0000000000000000000001";
  item->type = "Scene";
  PrepareContext ctx;
  ctx.findItem = [](const std::string&) { return nullptr; };
  prepareContent(*item, ctx);
  return item;
}

// What a timed step made is freed while the clock is stopped, so no step
// pays for its predecessor's garbage; all three are measured the same way.
template <class T>
void discard(benchmark::State& state, T& value) {
  state.PauseTiming();
  { T gone = std::move(value); }
  state.ResumeTiming();
}

void ParseJson(benchmark::State& state) {
  const std::string& text = storedText();
  for (auto _ : state) {
    Json parsed = Json::parse(text);
    benchmark::DoNotOptimize(parsed);
    discard(state, parsed);
  }
  state.counters["keys"] = static_cast<double>(storedScene()["attributes"].size());
}

void Prepare(benchmark::State& state) {
  const std::string& text = storedText();
  for (auto _ : state) {
    state.PauseTiming();
    Json record = Json::parse(text);  // the repository prepares the parsed answer in place
    state.ResumeTiming();
    auto item = prepare(std::move(record));
    benchmark::DoNotOptimize(item.get());
    discard(state, item);
  }
}

// Written into a request body as a save does: the body comes from the
// buffer pool and goes back to it once sent, so from the second save on the
// pages are already there (the first save pays for faulting them in).
void Flatten(benchmark::State& state) {
  auto item = prepare(storedScene());
  std::size_t size = 0;
  for (auto _ : state) {
    std::string body = takeLargeBuffer();
    SaveForm flat = flattenForSaving(*item, body);
    size = body.size();
    benchmark::DoNotOptimize(flat);
    discard(state, flat);
    state.PauseTiming();
    recycleLargeBuffer(std::move(body));
    state.ResumeTiming();
  }
  state.counters["MB"] = static_cast<double>(size) / 1e6;
}

std::size_t bodySize() {
  static const std::size_t size = [] {
    auto item = prepare(storedScene());
    std::string body;
    flattenForSaving(*item, body);
    return body.size();
  }();
  return size;
}

void FlattenFreshBody(benchmark::State& state) {
  auto item = prepare(storedScene());
  while (keptLargeBuffers() > 0) takeLargeBuffer();
  for (auto _ : state) {
    state.PauseTiming();
    std::string body = takeLargeBuffer();  // none kept here: a fresh one
    state.ResumeTiming();
    SaveForm flat = flattenForSaving(*item, body);
    benchmark::DoNotOptimize(flat);
    discard(state, flat);
    discard(state, body);
  }
}

void FreshPages(benchmark::State& state) {
  const std::size_t size = bodySize();
  for (auto _ : state) {
    std::string pages(size, ' ');
    benchmark::DoNotOptimize(pages.data());
    discard(state, pages);
  }
}

void FlattenRecords(benchmark::State& state) {
  auto item = prepare(storedScene());
  for (auto _ : state) {
    FlatForm flat = flattenContent(*item, true);
    benchmark::DoNotOptimize(flat);
    discard(state, flat);
  }
}

void FieldChange(benchmark::State& state) {
  EventLoop loop;
  EventBus bus(loop.executor());
  NoSource source;
  ItemRepo repo(source, bus);
  Undo undo;
  repo.setUndoManager(&undo);
  std::size_t seen = 0;
  bus.on<ItemRepoFieldChanged>([&](const ItemRepoFieldChanged&) { ++seen; });
  PreparedItem* item = repo.createItem("Scene");
  Block& root = *item->field("Scenegraph")->blocks[0];
  Block* box = repo.addBlockToParent(
      repo.createNewBlock(TemplateRegistry::global().getTemplate("Scene", "Scenegraph", "Box"), &root, item), root);
  FieldInstance& mass = *box->findField("Mass");
  double v = 0;
  for (auto _ : state) repo.setFieldValue(mass, v += 1);
  benchmark::DoNotOptimize(seen);
}

}  // namespace

BENCHMARK(ParseJson)->Unit(benchmark::kMillisecond);
BENCHMARK(Prepare)->Unit(benchmark::kMillisecond);
BENCHMARK(Flatten)->Unit(benchmark::kMillisecond);
BENCHMARK(FlattenFreshBody)->Unit(benchmark::kMillisecond);
BENCHMARK(FreshPages)->Unit(benchmark::kMillisecond);
BENCHMARK(FlattenRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(FieldChange)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
