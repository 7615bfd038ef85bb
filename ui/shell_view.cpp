#include "ui/shell_view.hpp"

#include <imgui.h>

#include <algorithm>

#include "app/app.hpp"
#include "core/asset_table.hpp"
#include "core/log.hpp"
#include "ui/style.hpp"
#include "ui/texture.hpp"

namespace q {

struct ShellView::Impl {
  App& app;
  UiFonts fonts;
  GlTexture logo;

  Impl(App& a, const UiFonts& f) : app(a), fonts(f) {
    if (auto png = AssetTable::embedded().find("/Quillora_Logo.png")) {
      std::string error;
      logo = GlTexture::fromImageBytes(png->data, &error);
      if (!logo.valid()) log::warn("Logo could not be decoded: " + error);
    }
  }

  float appBarHeight() const {
    if (auto v = app.themes().current().variable("--height-appbar")) {
      if (auto px = parseCssPixels(*v)) return *px;
    }
    return 48.0f;
  }

  void drawLogo(ImDrawList* dl, ImVec2 pos, float size) {
    if (logo.valid()) dl->AddImage(logo.imguiId(), pos, ImVec2(pos.x + size, pos.y + size));
  }

  void drawAppBar(ImVec2 origin, ImVec2 size) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const float h = appBarHeight();
    const ImU32 bar = ImGui::GetColorU32(ImGuiCol_MenuBarBg);
    dl->AddRectFilled(origin, ImVec2(origin.x + size.x, origin.y + h), bar);
    dl->AddLine(ImVec2(origin.x, origin.y + h - 1), ImVec2(origin.x + size.x, origin.y + h - 1),
                ImGui::GetColorU32(ImGuiCol_Border));
    const bool quillora = !app.themes().current().logoUrl.empty();
    float x = origin.x + 16;
    if (quillora) {
      drawLogo(dl, ImVec2(x, origin.y + (h - 36) / 2), 36);
      x += 46;
    }
    ImGui::PushFont(fonts.bold);
    dl->AddText(ImVec2(x, origin.y + (h - ImGui::GetFontSize()) / 2), ImGui::GetColorU32(ImGuiCol_Text),
                "Quillora Studio");
    ImGui::PopFont();
  }

  // A centred card: the logo, a title and a line of text.
  void drawCard(ImVec2 origin, ImVec2 size, const char* title, const std::string& body, bool error) {
    const float cardW = std::min(460.0f, size.x - 40), cardH = 360;
    ImVec2 p(origin.x + (size.x - cardW) / 2, origin.y + (size.y - cardH) / 2);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(p, ImVec2(p.x + cardW, p.y + cardH), ImGui::GetColorU32(ImGuiCol_ChildBg), 10);
    dl->AddRect(p, ImVec2(p.x + cardW, p.y + cardH), ImGui::GetColorU32(ImGuiCol_Border), 10);
    const ImU32 accent = error ? IM_COL32(0x80, 0, 0, 255) : ImGui::GetColorU32(ImGuiCol_CheckMark);
    dl->AddRectFilled(p, ImVec2(p.x + cardW, p.y + 4), accent, 10, ImDrawFlags_RoundCornersTop);
    drawLogo(dl, ImVec2(p.x + (cardW - 120) / 2, p.y + 40), 120);

    ImGui::PushFont(fonts.title);
    ImVec2 ts = ImGui::CalcTextSize(title);
    dl->AddText(ImVec2(p.x + (cardW - ts.x) / 2, p.y + 184), ImGui::GetColorU32(ImGuiCol_Text), title);
    ImGui::PopFont();

    ImGui::SetCursorScreenPos(ImVec2(p.x + 32, p.y + 184 + ts.y + 18));
    ImGui::PushTextWrapPos(p.x + cardW - 32);
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
    ImGui::TextWrapped("%s", body.c_str());
    ImGui::PopStyleColor();
    ImGui::PopTextWrapPos();
  }

  void drawToasts(ImVec2 size) {
    auto& items = app.notifications().items();
    float y = size.y - 16;
    int index = 0;
    for (auto it = items.rbegin(); it != items.rend() && index < 5; ++it, ++index) {
      const bool negative = it->kind == "negative";
      ImVec2 ts = ImGui::CalcTextSize(it->text.c_str(), nullptr, false, 380);
      ImVec2 box(ts.x + 28, ts.y + 20);
      ImVec2 p(size.x - box.x - 16, y - box.y);
      ImDrawList* dl = ImGui::GetForegroundDrawList();
      dl->AddRectFilled(p, ImVec2(p.x + box.x, p.y + box.y),
                        negative ? IM_COL32(0x80, 0, 0, 240) : IM_COL32(0, 0x40, 0x80, 240), 6);
      dl->AddText(nullptr, 0, ImVec2(p.x + 14, p.y + 10), IM_COL32_WHITE, it->text.c_str(), nullptr, 380);
      y -= box.y + 8;
    }
  }

  void draw() {
    ImGuiViewport* vp = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(vp->Pos);
    ImGui::SetNextWindowSize(vp->Size);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
    ImGui::Begin("##root", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBringToFrontOnFocus);
    ImVec2 origin = vp->Pos, size = vp->Size;
    switch (app.state()) {
      case AppState::Failed:
        drawCard(origin, size, "Quillora Studio could not start",
                 "The boot stopped in the step \"" + app.bootResult().failedStep + "\": " + app.bootResult().error,
                 true);
        break;
      case AppState::Created:
      case AppState::Booting:
      case AppState::Redirected:
        break;
      case AppState::Mounted: {
        const float bar = appBarHeight();
        drawAppBar(origin, size);
        ImVec2 body(origin.x, origin.y + bar);
        ImVec2 bodySize(size.x, size.y - bar);
        const Route& r = app.router().current();
        if (r.name == "Login") {
          drawCard(body, bodySize, "Sign in", "Sign in to the Quillora platform to open your games and assets.",
                   false);
        } else if (r.name == "StudioView") {
          drawCard(body, bodySize, "Studio", "Game " + r.params.at("id"), false);
        } else {
          drawCard(body, bodySize, "Dashboard", "Your games and assets.", false);
        }
        break;
      }
    }
    ImGui::End();
    ImGui::PopStyleVar(2);
    drawToasts(size);
  }
};

ShellView::ShellView(App& app, const UiFonts& fonts) : impl_(std::make_unique<Impl>(app, fonts)) {}
ShellView::~ShellView() = default;
void ShellView::draw() { impl_->draw(); }

}  // namespace q
