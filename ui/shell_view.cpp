#include "ui/shell_view.hpp"

#include <imgui.h>

#include <algorithm>
#include <map>
#include <cfloat>

#include "app/app.hpp"
#include "core/asset_table.hpp"
#include "ui/kit.hpp"
#include "ui/probe.hpp"
#include "ui/texture_cache.hpp"
#include "ui/toasts.hpp"

namespace q {

namespace {
constexpr const char* kLogoKey = "asset:/Quillora_Logo.png";
}

struct ShellView::Impl {
  App& app;
  ui::TextureCache* textures;
  ui::ToastView toasts;
  std::map<std::string, RouteViewFactory> factories;
  std::unique_ptr<RouteView> page;
  std::string pageRoute;  // the route the page was made for ("" none)

  Impl(App& a, ui::TextureCache* t) : app(a), textures(t) {}

  ImTextureID logo() {
    if (!textures) return nullptr;
    // Loaded at once (the first frame shows it), and again after eviction.
    if (!textures->known(kLogoKey)) {
      if (auto png = AssetTable::embedded().find("/Quillora_Logo.png")) textures->loadNow(kLogoKey, png->data);
    }
    return textures->imguiTexture(kLogoKey);
  }

  float appBarHeight() const {
    if (auto v = app.themes().current().variable("--height-appbar")) {
      if (auto px = parseCssPixels(*v)) return *px;
    }
    return 48.0f;
  }

  void drawAppBar(ImVec2 origin, ImVec2 size) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const float h = appBarHeight();
    dl->AddRectFilled(origin, ImVec2(origin.x + size.x, origin.y + h), ImGui::GetColorU32(ImGuiCol_MenuBarBg));
    dl->AddLine(ImVec2(origin.x, origin.y + h - 1), ImVec2(origin.x + size.x, origin.y + h - 1),
                ImGui::GetColorU32(ImGuiCol_Border));
    float x = origin.x + 16;
    if (ImTextureID l = logo(); l && !app.themes().current().logoUrl.empty()) {
      const float s = std::min(40.0f, h - 8);
      dl->AddImage(l, ImVec2(x, origin.y + (h - s) / 2), ImVec2(x + s, origin.y + (h + s) / 2));
      x += s + 12;
    }
    ImGui::PushFont(ui::kit().fonts.bold ? ui::kit().fonts.bold : ImGui::GetFont());
    dl->AddText(ImVec2(x, origin.y + (h - ImGui::GetFontSize()) / 2), ImGui::GetColorU32(ImGuiCol_Text),
                "Quillora Studio");
    ImGui::PopFont();
  }

  // A centred card: the logo, a title and a line of text.
  void drawCard(ImVec2 origin, ImVec2 size, const char* title, const std::string& body, bool error) {
    const float cardW = std::min(460.0f, size.x - 40), cardH = 340;
    ImVec2 p(origin.x + (size.x - cardW) / 2, origin.y + (size.y - cardH) / 2);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(ImVec2(p.x + 3, p.y + 6), ImVec2(p.x + cardW + 3, p.y + cardH + 6), IM_COL32(0, 0, 0, 70), 12);
    dl->AddRectFilled(p, ImVec2(p.x + cardW, p.y + cardH), ImGui::GetColorU32(ImGuiCol_ChildBg), 12);
    dl->AddRect(p, ImVec2(p.x + cardW, p.y + cardH), ImGui::GetColorU32(ImGuiCol_Border), 12);
    const ImU32 accent = error ? ui::negativeColor() : ui::primaryColor();
    dl->AddRectFilled(p, ImVec2(p.x + cardW, p.y + 4), accent, 12, ImDrawFlags_RoundCornersTop);
    if (ImTextureID l = logo()) dl->AddImage(l, ImVec2(p.x + (cardW - 120) / 2, p.y + 36), ImVec2(p.x + (cardW + 120) / 2, p.y + 156));

    ImFont* titleFont = ui::kit().fonts.title ? ui::kit().fonts.title : ImGui::GetFont();
    ImVec2 ts = titleFont->CalcTextSizeA(titleFont->FontSize, FLT_MAX, 0, title);
    ImGui::SetCursorScreenPos(ImVec2(p.x + (cardW - ts.x) / 2, p.y + 176));
    ui::heading("title", title);
    ImGui::SetCursorScreenPos(ImVec2(p.x + 32, p.y + 176 + ts.y + 18));
    ImGui::PushTextWrapPos(p.x + cardW - 32 - ImGui::GetWindowPos().x);
    if (error) {
      ui::errorText("body", body);
    } else {
      ui::text("body", body, true);
    }
    ImGui::PopTextWrapPos();
  }

  // The page follows the route: a new route (or a new id of the studio)
  // replaces it, so the old one's listeners go first.
  void syncRouteViews() {
    std::string want;
    if (app.state() == AppState::Mounted) {
      const Route& r = app.router().current();
      if (factories.count(r.name)) want = r.name + ":" + (r.params.count("id") ? r.params.at("id") : "");
    }
    if (want == pageRoute) return;
    page.reset();
    pageRoute = want;
    if (!want.empty()) page = factories.at(app.router().current().name)(app);
  }

  void draw() {
    syncRouteViews();
    ImGuiViewport* vp = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(vp->Pos);
    ImGui::SetNextWindowSize(vp->Size);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
    ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                             ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;
    // A see-through page lays its own windows over the root, which then
    // neither paints nor takes the pointer.
    if (page && page->seeThrough() && app.state() == AppState::Mounted)
      flags |= ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoInputs;
    ImGui::Begin("##root", nullptr, flags);
    ImGui::PopStyleVar(2);
    ImVec2 origin = vp->Pos, size = vp->Size;
    {
      ui::PathScope scope("Shell");
      switch (app.state()) {
        case AppState::Failed:
          drawCard(origin, size, "Quillora Studio could not start",
                   "The boot stopped in the step \"" + app.bootResult().failedStep + "\": " + app.bootResult().error,
                   true);
          break;
        case AppState::Created:
        case AppState::Booting:
        case AppState::Redirected:
          ImGui::SetCursorScreenPos(ImVec2(origin.x + size.x / 2 - 16, origin.y + size.y / 2 - 16));
          ui::spinner("booting", 32);
          break;
        case AppState::Mounted: {
          const Route& r = app.router().current();
          ImGui::SetCursorScreenPos(origin);
          ImGui::Dummy(ImVec2(0, 0));
          ui::probeLastItem("route", "route", r.name, r.fullPath());
          if (page) break;
          const float bar = appBarHeight();
          drawAppBar(origin, size);
          ImVec2 body(origin.x, origin.y + bar);
          ImVec2 bodySize(size.x, size.y - bar);
          if (r.name == "StudioView") {
            drawCard(body, bodySize, "Studio", "Game " + r.params.at("id"), false);
          } else {
            drawCard(body, bodySize, "Dashboard", "Your games and assets.", false);
          }
          break;
        }
      }
    }
    if (page) page->draw(origin, size, logo());
    ImGui::End();
    toasts.draw(app.notifications(), ImGui::GetTime());
  }
};

ShellView::ShellView(App& app, ui::TextureCache* textures) : impl_(std::make_unique<Impl>(app, textures)) {}
ShellView::~ShellView() = default;
void ShellView::draw() { impl_->draw(); }

void ShellView::setRouteView(const std::string& routeName, RouteViewFactory factory) {
  impl_->factories[routeName] = std::move(factory);
  impl_->pageRoute = "-";  // rebuild on the next frame
}

}  // namespace q
