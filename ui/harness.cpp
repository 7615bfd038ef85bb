#include "ui/harness.hpp"

#include "app/themes.hpp"
#include "ui/style.hpp"

namespace q::ui {

UiHarness::UiHarness(float width, float height, const Theme* theme) {
  previous_ = ImGui::GetCurrentContext();
  ctx_ = ImGui::CreateContext();
  ImGui::SetCurrentContext(ctx_);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.DisplaySize = ImVec2(width, height);
  io.DeltaTime = 1.0f / 60.0f;
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  // Keys are their own indices here; the SDL backend maps scancodes instead.
  for (int k = 0; k < ImGuiKey_COUNT; ++k) io.KeyMap[k] = k;
  ThemeRegistry themes;
  const Theme& t = theme ? *theme : *themes.find("quillora");
  kit_.fonts = loadFonts(themeBaseFontSize(t), 1.0f);
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);  // builds the atlas; no renderer needs it
  applyThemeStyle(t, 1.0f);
  kit_.primary = themePrimaryColor(t);
  kit_.probe = &probe_;
  installKit(&kit_);
}

UiHarness::~UiHarness() {
  ImGui::DestroyContext(ctx_);
  ImGui::SetCurrentContext(previous_);
}

void UiHarness::frames(int n) {
  ImGui::SetCurrentContext(ctx_);
  for (int i = 0; i < n; ++i) {
    if (between_) between_();
    ImGuiIO& io = ImGui::GetIO();
    input_.apply(io);
    ImGui::NewFrame();
    probe_.beginFrame();
    if (view_) view_();
    ImGui::Render();
    probe_.endFrame();
  }
}

void UiHarness::flush(int settle) {
  int guard = 0;
  while (!input_.done() && guard++ < 10000) frames(1);
  frames(settle);
}

bool UiHarness::runUntil(const std::function<bool()>& pred, int maxFrames) {
  for (int i = 0; i < maxFrames; ++i) {
    if (pred()) return true;
    frames(1);
  }
  return pred();
}

bool UiHarness::click(std::string_view path, int button) {
  frames(2);  // windows that change size settle a frame later
  const ProbeEntry* e = find(path);
  if (!e || !e->enabled) return false;
  input_.click(e->rect.centerX(), e->rect.centerY(), button);
  flush();
  return true;
}

bool UiHarness::typeInto(std::string_view path, std::string_view text) {
  frames(2);
  const ProbeEntry* e = find(path);
  if (!e || !e->enabled) return false;
  // Click near the left edge: trailing buttons (the eye) sit on the right.
  input_.click(e->rect.x + std::min(12.0f, e->rect.w / 2), e->rect.centerY());
  input_.pressKey(ImGuiKey_A, true);
  input_.pressKey(ImGuiKey_Delete);
  input_.typeText(std::string(text));
  flush();
  return true;
}

void UiHarness::press(ImGuiKey key, bool ctrl, bool shift) {
  input_.pressKey(key, ctrl, shift);
  flush();
}

}  // namespace q::ui
