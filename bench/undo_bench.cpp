// One undo step of one field change, at 10 and at 10,000 nodes, in one run:
//   UndoFieldChange/10      baseline: change a node's field, undo it, redo it
//   UndoFieldChange/10000   the same in a 10,000-node scene
// Goal: within 2x of each other; an undo step touches only its records and
// never serialises the scene.
#include <benchmark/benchmark.h>

#include <memory>

#include "core/clock.hpp"
#include "core/event_loop.hpp"
#include "core/log.hpp"
#include "engine/undo/undo_manager.hpp"
#include "platform/api_client.hpp"
#include "platform/event_bus.hpp"
#include "platform/model/item_repo.hpp"
#include "platform/session/client_session.hpp"

using namespace q;

namespace {

void UndoFieldChange(benchmark::State& state) {
  log::setStderrEnabled(false);
  EventLoop loop;
  VirtualClock clock;
  EventBus bus{loop.executor()};
  ApiClientOptions o;
  o.environment = "local";
  o.usePersistentStorage = false;
  auto api = std::make_unique<ApiClient>(loop.executor(), clock, bus, o);
  auto session = std::make_unique<session::ClientSession>(*api, session::SessionOptions{});
  auto& repo = session->itemRepo();
  engine::undo::UndoManager undo(repo, bus, clock);
  repo.setUndoManager(&undo);
  model::PreparedItem* item = repo.createItem("Scene");
  model::Block& root = *item->field("Scenegraph")->blocks[0];
  auto box = model::TemplateRegistry::global().getTemplate("Scene", "Scenegraph", "Box");
  model::Block* last = nullptr;
  for (int i = 0; i < state.range(0); ++i)
    last = repo.addBlockToParent(repo.createNewBlock(box, &root, item), root);
  undo.clear();
  model::FieldInstance& name = *last->findField("Name");
  int n = 0;
  for (auto _ : state) {
    clock.advance(1000);  // a step of its own each time
    repo.setFieldValue(name, "name " + std::to_string(++n));
    undo.undo();
    loop.poll();
    undo.redo();
    loop.poll();
  }
  state.counters["steps"] = undo.getNumberOfUndoBundles();
  repo.setUndoManager(nullptr);
}

}  // namespace

BENCHMARK(UndoFieldChange)->Arg(10)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
