// The scene tree's cost in one run, on an ImGui context with no window (the
// drawing work without the GPU):
//   TreeFrame/100       baseline: one frame of a 100-node tree, all open
//   TreeFrame/100000    one frame of a 100,000-node tree, all open
//   ExpandTenThousand   opening a node of 10,000 children, with the frame
//                       that shows it
//   TreeFrame/10001     baseline of the above: a frame of that tree open
// Goals: the 100,000-node frame at most 2x the 100-node frame (only the rows
// in view cost anything); opening 10,000 children under one frame of the
// 100,000-node tree.
#include <benchmark/benchmark.h>
#include <imgui.h>

#include <map>
#include <memory>

#include "core/clock.hpp"
#include "core/event_loop.hpp"
#include "core/log.hpp"
#include "platform/api_client.hpp"
#include "platform/event_bus.hpp"
#include "platform/model/item_repo.hpp"
#include "platform/session/client_session.hpp"
#include "studio/scene_tree_model.hpp"
#include "studio/scene_tree_view.hpp"

using namespace q;

namespace {

struct Ui {
  Ui() {
    ctx = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(1280, 800);
    io.IniFilename = nullptr;
    unsigned char* px;
    int w, h;
    io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
  }
  ~Ui() { ImGui::DestroyContext(ctx); }
  ImGuiContext* ctx;
};

// A scene of `groups` groups under the root with `perGroup` boxes each.
struct Tree {
  EventLoop loop;
  VirtualClock clock;
  EventBus bus{loop.executor()};
  std::unique_ptr<ApiClient> api;
  std::unique_ptr<session::ClientSession> session;
  model::PreparedItem* item = nullptr;
  studio::SceneTreeModel model;
  studio::TreeSelection selection;
  studio::SceneTreeView view;
  std::map<std::string, bool> open;

  Tree(int groups, int perGroup) {
    log::setStderrEnabled(false);
    ApiClientOptions o;
    o.environment = "local";
    o.usePersistentStorage = false;
    api = std::make_unique<ApiClient>(loop.executor(), clock, bus, o);
    session = std::make_unique<session::ClientSession>(*api, session::SessionOptions{});
    auto& repo = session->itemRepo();
    repo.setUndoRecording(false);
    item = repo.createItem("Scene");
    model::Block& root = *item->field("Scenegraph")->blocks[0];
    auto group = model::TemplateRegistry::global().getTemplate("Scene", "Scenegraph", "Group");
    auto box = model::TemplateRegistry::global().getTemplate("Scene", "Scenegraph", "Box");
    for (int g = 0; g < groups; ++g) {
      model::Block* gb = repo.addBlockToParent(repo.createNewBlock(group, &root, item), root);
      open[gb->id] = true;
      for (int i = 0; i < perGroup; ++i) repo.addBlockToParent(repo.createNewBlock(box, gb, item), *gb);
    }
    model.setRoots(&item->field("Scenegraph")->blocks);
    model.setExpandTable(open);
  }
  ~Tree() {
    session.reset();
    api.reset();
  }
  void frame() {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(400, 800));
    ImGui::Begin("Scene");
    view.draw(model, selection, ImGui::GetContentRegionAvail(), {});
    ImGui::End();
    ImGui::Render();
  }
};

void TreeFrame(benchmark::State& state) {
  Ui ui;
  const int nodes = static_cast<int>(state.range(0));
  // 100 per group, or one group holding everything for the 10,001 tree.
  Tree tree = nodes == 10001 ? Tree(1, 10000) : Tree(nodes / 100, 99);
  tree.frame();
  for (auto _ : state) tree.frame();
  state.counters["rows"] = static_cast<double>(tree.model.rows().size());
  state.counters["drawn"] = static_cast<double>(tree.view.rowsDrawn());
}

void ExpandTenThousand(benchmark::State& state) {
  Ui ui;
  Tree tree(1, 10000);
  tree.frame();
  const std::size_t groupRow = 1;
  for (auto _ : state) {
    state.PauseTiming();
    tree.model.setExpanded(groupRow, false);
    tree.frame();
    state.ResumeTiming();
    tree.model.setExpanded(groupRow, true);
    tree.frame();
  }
  state.counters["rows"] = static_cast<double>(tree.model.rows().size());
}

}  // namespace

BENCHMARK(TreeFrame)->Arg(100)->Arg(100000)->Arg(10001)->Unit(benchmark::kMicrosecond);
BENCHMARK(ExpandTenThousand)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
