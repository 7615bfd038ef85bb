// Typing one character and drawing the editor's frame in a 20,000-line
// script against a 200-line one: the line index and the cached highlighter
// states keep the cost to the visible lines (goal: at most 2x).
#include <benchmark/benchmark.h>
#include <imgui.h>

#include <string>

#include "ui/code_editor/code_editor_view.hpp"

namespace {

std::string script(int lines) {
  std::string s;
  for (int i = 0; i < lines; ++i)
    s += "local v" + std::to_string(i) + " = math.sin(" + std::to_string(i) + ") * 2 -- note\n";
  return s;
}

void TypeAndDraw(benchmark::State& state) {
  ImGuiContext* ctx = ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(1200, 800);
  io.DeltaTime = 1.0f / 60;
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  q::ui::code::EditorCore core;
  core.setLanguage(q::ui::code::Language::lua);
  core.setText(script(static_cast<int>(state.range(0))));
  // Type in the middle of the file, where the view shows.
  const std::size_t line = core.buffer().lineCount() / 2;
  core.setCursor(core.buffer().lineStart(line));
  q::ui::code::CodeEditorView view;
  view.scrollY = static_cast<float>(line) * 18;
  for (auto _ : state) {
    core.insert("x");
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::Begin("bench");
    view.draw("code", core, ImVec2(0, 0), ImVec2(1200, 800));
    ImGui::End();
    ImGui::Render();
    benchmark::DoNotOptimize(ImGui::GetDrawData());
  }
  ImGui::DestroyContext(ctx);
}

}  // namespace

BENCHMARK(TypeAndDraw)->Arg(200)->Arg(20000);
BENCHMARK_MAIN();
