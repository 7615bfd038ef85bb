// A studio-like dock with real field widgets, rendered with real GL (SDL's
// offscreen driver) into test-output/ui/dock-fields.png and
// test-output/ui/dock-drag.png for looking at; checks that the 3D view shows
// through its panel, that the inspector panel covers what is under it, and
// that a tab drag tints the dock and outlines the hotspot in white.
#include <SDL.h>
#include <epoxy/gl.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_impl_opengl3.h>
#include <stb_image_write.h>

#include <filesystem>

#include "app/store.hpp"
#include "app/themes.hpp"
#include "platform/model/item_repo.hpp"
#include "platform/session/client_session.hpp"
#include "testsupport/booted_app.hpp"
#include "testsupport/gl_context.hpp"
#include "testsupport/scratch.hpp"
#include "ui/dock/dock_manager.hpp"
#include "ui/dock/dock_view.hpp"
#include "ui/fields/field_widget.hpp"
#include "ui/kit.hpp"
#include "ui/probe.hpp"
#include "ui/style.hpp"

using namespace q;
using namespace q::ui;

namespace {

constexpr int kW = 1280, kH = 800;
// The stand-in for the 3D view under the dock.
constexpr float kSky[3] = {0.1f, 0.45f, 0.6f};

struct Shot {
  std::vector<unsigned char> rgba;  // top row first
  const unsigned char* at(int x, int y) const { return &rgba[(static_cast<std::size_t>(y) * kW + x) * 4]; }
  bool isSky(int x, int y) const {
    const unsigned char* p = at(x, y);
    return std::abs(p[0] - int(kSky[0] * 255)) < 4 && std::abs(p[1] - int(kSky[1] * 255)) < 4 &&
           std::abs(p[2] - int(kSky[2] * 255)) < 4;
  }
};

Shot readBack(const std::string& file) {
  Shot s;
  std::vector<unsigned char> raw(static_cast<std::size_t>(kW) * kH * 4);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, kW, kH, GL_RGBA, GL_UNSIGNED_BYTE, raw.data());
  s.rgba.resize(raw.size());
  for (int y = 0; y < kH; ++y)
    std::copy_n(&raw[static_cast<std::size_t>(kH - 1 - y) * kW * 4], kW * 4, &s.rgba[static_cast<std::size_t>(y) * kW * 4]);
  for (std::size_t i = 3; i < s.rgba.size(); i += 4) s.rgba[i] = 255;
  const std::filesystem::path out = q::testing::outputDir("ui");
  stbi_write_png((out / file).string().c_str(), kW, kH, 4, s.rgba.data(), kW * 4);
  return s;
}

}  // namespace

TEST(DockFieldsGallery, StudioLikeDockRenders) {
  q::testing::BootedApp booted;
  booted.start("dock-gallery", "/");
  booted.signIn();
  for (int i = 0; i < 300 && !booted.app->store().session(); ++i) booted.loop.runFor(std::chrono::milliseconds(10));
  ASSERT_NE(booted.app->store().session(), nullptr);
  model::ItemRepo& repo = booted.app->store().session()->itemRepo();
  model::PreparedItem* scene = repo.createItem("Scene");
  model::PreparedItem* mesh = repo.createItem("Mesh");

  q::testing::GlContext gl(kW, kH);
  ASSERT_TRUE(gl.ok()) << gl.error();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.DisplaySize = ImVec2(kW, kH);
  io.DeltaTime = 1.0f / 60;
  ThemeRegistry themes;
  const Theme& theme = *themes.find("quillora");
  KitContext kit;
  Probe probe;
  kit.fonts = loadFonts(themeBaseFontSize(theme), 1.0f);
  applyThemeStyle(theme, 1.0f);
  kit.primary = themePrimaryColor(theme);
  kit.probe = &probe;
  installKit(&kit);
  ASSERT_TRUE(ImGui_ImplOpenGL3_Init("#version 330 core"));

  fields::FieldViewState state;
  fields::FieldContext ctx;
  ctx.repo = &repo;
  ctx.state = &state;
  state.expanded[mesh->field("DefaultTransform")->idText()] = true;
  dock::DockContainer c;
  c.createWidget("renderer", "Renderer", [](const dock::DockRect&) {}, true);
  c.createWidget("sceneGraph", "Scene", [](const dock::DockRect&) {
    for (const char* n : {"Scene", "  Camera", "  Sun", "  Ground", "  Player"}) ImGui::TextUnformatted(n);
  });
  c.createWidget("inspector", "Inspector", [&](const dock::DockRect&) {
    fields::drawFields(ctx, scene->fieldInstances);
    fields::drawFieldRow(ctx, *mesh->field("DefaultTransform"));
  });
  c.createWidget("code", "Code", [](const dock::DockRect&) { ImGui::TextUnformatted("-- script"); });
  c.createWidget("log", "Log", [](const dock::DockRect&) { ImGui::TextUnformatted("12:00:01 info Ready"); });
  auto& root = c.addWidget(*c.findWidget("renderer"));
  auto& inspector = c.addWidget(*c.findWidget("inspector"), dock::DockPosition::right, &root, 65);
  c.addWidget(*c.findWidget("sceneGraph"), dock::DockPosition::top, &inspector, 35);
  auto& bottom = c.addWidget(*c.findWidget("code"), dock::DockPosition::bottom, &root, 72);
  c.addWidget(*c.findWidget("log"), dock::DockPosition::join, &bottom);

  auto frame = [&](bool dragging) {
    if (dragging) {
      io.MousePos = ImVec2(300, 150);  // upper third of the renderer's panel
      io.MouseDown[0] = true;
    }
    ImGui_ImplOpenGL3_NewFrame();
    ImGui::NewFrame();
    probe.beginFrame();
    dock::draw(c, ImVec2(0, 0), ImVec2(kW, kH));
    probe.endFrame();
    ImGui::Render();
    glViewport(0, 0, kW, kH);
    glClearColor(kSky[0], kSky[1], kSky[2], 1);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  };
  for (int i = 0; i < 4; ++i) frame(false);
  Shot plain = readBack("dock-fields.png");

  const dock::DockRect view = c.findWidget("renderer")->contentRect();
  const dock::DockRect insp = c.findWidget("inspector")->contentRect();
  EXPECT_TRUE(plain.isSky(int(view.x + view.w / 2), int(view.y + view.h / 2)));
  EXPECT_FALSE(plain.isSky(int(insp.x + insp.w / 2), int(insp.y + insp.h - 5)));
  EXPECT_NE(probe.find("EnvironmentIntensity/value"), nullptr) << probe.dump();

  c.startDragging(*c.findWidget("log"));
  for (int i = 0; i < 2; ++i) frame(true);
  ASSERT_NE(c.activeHotspot(), nullptr);
  EXPECT_EQ(c.activeHotspot()->position, dock::DockPosition::top);
  Shot drag = readBack("dock-drag.png");
  // The overlay darkens the view; the hotspot's outline is white.
  EXPECT_FALSE(drag.isSky(int(view.x + view.w / 2), int(view.y + view.h - 10)));
  const dock::DockRect hs = c.activeHotspot()->rect;
  const unsigned char* edge = drag.at(int(hs.x + hs.w / 2), int(hs.y));
  EXPECT_GT(edge[0], 230);
  EXPECT_GT(edge[1], 230);
  EXPECT_GT(edge[2], 230);
  c.cancelDragging();

  ImGui_ImplOpenGL3_Shutdown();
  ImGui::DestroyContext();
  booted.stop();
}
