// Renders the kit's widgets with real GL (SDL's offscreen driver) into
// test-output/ui/gallery.png, for looking at, and checks a few regions.
#include <SDL.h>
#include <epoxy/gl.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_impl_opengl3.h>
#include <stb_image_write.h>

#include <filesystem>

#include "app/notifications.hpp"
#include "app/themes.hpp"
#include "core/asset_table.hpp"
#include "core/log.hpp"
#include "testsupport/gl_context.hpp"
#include "testsupport/scratch.hpp"
#include "ui/dialog.hpp"
#include "ui/kit.hpp"
#include "ui/probe.hpp"
#include "ui/style.hpp"
#include "ui/texture_cache.hpp"
#include "ui/toasts.hpp"

using namespace q;
using namespace q::ui;

namespace {

constexpr int kW = 1280, kH = 860;

struct Pixels {
  std::vector<unsigned char> rgba;
  const unsigned char* at(int x, int y) const { return &rgba[(static_cast<std::size_t>(kH - 1 - y) * kW + x) * 4]; }
};

}  // namespace

TEST(Gallery, KitWidgetsRenderInTheQuilloraTheme) {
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
  Pixels px;
  {
    WorkerPool workers(1);
    TextureCache textures(workers);
    kit.textures = &textures;
    auto logo = AssetTable::embedded().find("/Quillora_Logo.png");
    ASSERT_TRUE(logo);
    textures.loadNow("logo", logo->data);

    Notifications notices;
    notices.info("Game saved");
    notices.negative("QuotaExceededException: Your storage is full.");
    ToastView toasts;
    ModalDialog dialog("Rename");
    dialog.open();
    std::string name = "Forest level", password = "hunter2", notes;
    bool shown = false;
    std::optional<bool> flag = true;
    std::vector<std::string> tags = {"outdoor", "night", "wip"};
    std::vector<SelectOption> options = {{"a", "Production"}, {"b", "Development"}, {"c", "Local"}};
    std::string env = "c";

    auto drawFrame = [&] {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(io.DisplaySize);
      ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration);
      heading("h", "My Projects", 0.8f);
      breadcrumbs("crumbs", {"Games", "Adventure", "Levels"});
      ImGui::Dummy(ImVec2(0, 6));
      primaryButton("new", "New Game");
      ImGui::SameLine();
      button("folder", "New Folder");
      ImGui::SameLine();
      button("del", "Delete", {ButtonKind::Danger});
      ImGui::SameLine();
      button("off", "Disabled", {ButtonKind::Flat, false});
      ImGui::SameLine();
      hyperlink("docs", "Documentation", "https://quillora.example/docs", "_blank");
      ImGui::SameLine();
      spinner("spin", 22);
      progressBar("progress", 0.62f, 300);
      ImGui::Dummy(ImVec2(0, 8));
      {
        CardGrid grid("Folders");
        for (const char* f : {"Characters", "Sounds", "Levels"}) {
          Card c;
          c.id = f;
          c.title = f;
          c.subtitle = "Folder";
          c.icon = "folder";
          c.selected = std::string(f) == "Sounds";
          card(c, grid.next());
        }
      }
      ImGui::Dummy(ImVec2(0, 16));
      {
        CardGrid grid("Games");
        for (int i = 0; i < 5; ++i) {
          Card c;
          c.id = "g" + std::to_string(i);
          c.title = i == 0 ? "Bee Game" : "Tower Blocks " + std::to_string(i);
          c.subtitle = "today  \xc2\xb7  1.20 MB";
          c.actionLabel = "Open";
          if (i == 0) {
            c.image = textures.imguiTexture("logo");
            c.imageAspect = 1;
          }
          c.loading = i == 2;
          card(c, grid.next());
        }
      }
      ImGui::End();
      DialogOptions o;
      o.title = "Rename game";
      o.closeOnEscape = true;
      if (dialog.begin(o)) {
        TextFieldOptions no;
        no.label = "Name";
        textField("name", name, no);
        TextFieldOptions po;
        po.label = "Password";
        po.password = true;
        po.revealed = &shown;
        textField("password", password, po);
        TextFieldOptions eo;
        eo.label = "Required";
        eo.error = "Field is required";
        std::string empty;
        textField("empty", empty, eo);
        checkBox("flag", "Public", flag);
        comboBox("tags", tags);
        SelectOptions so;
        so.label = "Environment";
        select("env", options, env, so);
        TextAreaOptions ta;
        ta.label = "Description";
        ta.height = 60;
        textArea("notes", notes, ta);
        if (dialog.beginActions()) actionRow({{"Close", "Close"}, {"Save", "Save", ButtonKind::Primary}});
        dialog.end();
      }
      toasts.draw(notices, ImGui::GetTime());
    };
    for (int frame = 0; frame < 20; ++frame) {  // toasts slide in, the page dims
      ImGui_ImplOpenGL3_NewFrame();
      ImGui::NewFrame();
      probe.beginFrame();
      drawFrame();
      probe.endFrame();
      ImGui::Render();
      textures.pump();
      glViewport(0, 0, kW, kH);
      const ImVec4 bg = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
      glClearColor(bg.x, bg.y, bg.z, 1);
      glClear(GL_COLOR_BUFFER_BIT);
      ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    }
    px.rgba.resize(static_cast<std::size_t>(kW) * kH * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, kW, kH, GL_RGBA, GL_UNSIGNED_BYTE, px.rgba.data());
    const std::filesystem::path out = q::testing::outputDir("ui");
    std::vector<unsigned char> flipped(px.rgba.size());
    for (int y = 0; y < kH; ++y) {
      std::copy_n(&px.rgba[static_cast<std::size_t>(kH - 1 - y) * kW * 4], kW * 4, &flipped[static_cast<std::size_t>(y) * kW * 4]);
    }
    for (std::size_t i = 3; i < flipped.size(); i += 4) flipped[i] = 255;
    stbi_write_png((out / "gallery.png").string().c_str(), kW, kH, 4, flipped.data(), kW * 4);

    // The dialog's primary button is drawn in the theme's gold, even under
    // the dimmed page.
    const ProbeEntry* save = probe.find("Rename/Save");
    ASSERT_NE(save, nullptr) << probe.dump();
    const unsigned char* gold = px.at(static_cast<int>(save->rect.x + 4), static_cast<int>(save->rect.centerY()));
    EXPECT_GT(gold[0], 150);
    EXPECT_GT(gold[1], 120);
    EXPECT_LT(gold[2], 60);
    // The negative toast is red.
    const ProbeEntry* toast = nullptr;
    for (const auto* e : probe.under("Toasts/")) {
      if (e->value == "negative") toast = e;
    }
    ASSERT_NE(toast, nullptr);
    const unsigned char* red = px.at(static_cast<int>(toast->rect.x + toast->rect.w - 6),
                                     static_cast<int>(toast->rect.centerY()));
    EXPECT_GT(red[0], 120);
    EXPECT_LT(red[1], 60);
    // The card with a picture shows it: the logo's gold inside the card.
    const ProbeEntry* bee = probe.find("Games/g0");
    ASSERT_NE(bee, nullptr);
    int goldPixels = 0;
    for (int y = static_cast<int>(bee->rect.y); y < static_cast<int>(bee->rect.y + bee->rect.w * 9 / 16); ++y) {
      for (int x = static_cast<int>(bee->rect.x); x < static_cast<int>(bee->rect.x + bee->rect.w); ++x) {
        const unsigned char* p = px.at(x, y);
        if (p[0] > 50 && p[1] > 35 && p[0] > 3 * p[2]) ++goldPixels;
      }
    }
    EXPECT_GT(goldPixels, 200);
    kit.textures = nullptr;
  }
  ImGui_ImplOpenGL3_Shutdown();
  ImGui::DestroyContext();
}
