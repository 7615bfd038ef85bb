// A headless Dear ImGui for tests of views: its own context with the
// studio's fonts and theme style, a built font atlas and no renderer (layout
// and interaction need no GPU), the kit with a probe, and synthetic input.
// Each frame runs the view function; betweenFrames (say, polling the event
// loop) runs before each.
//
//   UiHarness ui;
//   ui.setView([&] { loginView.draw(); });
//   ui.typeInto("Login/login", "alice");
//   ui.click("Login/Login");
//   ui.runUntil([&] { return ui.find("Login/twoFactorCode"); });
#pragma once
#include <imgui.h>

#include <functional>
#include <string>
#include <string_view>

#include "ui/input_driver.hpp"
#include "ui/kit.hpp"
#include "ui/probe.hpp"

struct ImGuiContext;

namespace q {
struct Theme;
}

namespace q::ui {

class UiHarness {
 public:
  // A window of this size in the given theme (the app's default when null).
  explicit UiHarness(float width = 1600, float height = 1000, const Theme* theme = nullptr);
  ~UiHarness();
  UiHarness(const UiHarness&) = delete;
  UiHarness& operator=(const UiHarness&) = delete;

  void setView(std::function<void()> draw) { view_ = std::move(draw); }
  void setBetweenFrames(std::function<void()> fn) { between_ = std::move(fn); }

  KitContext& kit() { return kit_; }
  Probe& probe() { return probe_; }
  InputDriver& input() { return input_; }
  ImGuiContext* context() const { return ctx_; }

  // Runs n frames.
  void frames(int n = 1);
  // Runs frames until the queued input is used up, plus settle frames.
  void flush(int settle = 2);
  // Runs frames until pred holds; false after maxFrames.
  bool runUntil(const std::function<bool()>& pred, int maxFrames = 600);

  // The widget at this path in the last frame (see Probe::find).
  const ProbeEntry* find(std::string_view path) const { return probe_.find(path); }
  // Clicks the centre of the widget; false (nothing clicked) when absent.
  // Both run two frames first, so a window that resized has settled.
  bool click(std::string_view path, int button = 0);
  // Clicks a field, selects its text and types over it.
  bool typeInto(std::string_view path, std::string_view text);
  void press(ImGuiKey key, bool ctrl = false, bool shift = false);

 private:
  ImGuiContext* ctx_ = nullptr;
  ImGuiContext* previous_ = nullptr;
  KitContext kit_;
  Probe probe_;
  InputDriver input_;
  std::function<void()> view_;
  std::function<void()> between_;
};

}  // namespace q::ui
