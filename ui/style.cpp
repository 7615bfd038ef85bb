#include "ui/style.hpp"

#include <imgui.h>

#include <cstring>

#include "app/themes.hpp"
#include "core/asset_table.hpp"
#include "core/log.hpp"

namespace q {

namespace {

ImVec4 color(const Theme& t, const char* key, ImVec4 fallback) {
  auto v = t.variable(key);
  if (!v) return fallback;
  auto c = parseCssColor(*v);
  if (!c) return fallback;
  return ImVec4(c->r, c->g, c->b, c->a);
}

ImVec4 withAlpha(ImVec4 c, float a) { return ImVec4(c.x, c.y, c.z, a); }

ImVec4 mix(ImVec4 a, ImVec4 b, float t) {
  return ImVec4(a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t, a.z + (b.z - a.z) * t, a.w + (b.w - a.w) * t);
}

ImFont* addFont(const char* path, float size) {
  auto asset = AssetTable::embedded().find(path);
  if (!asset) {
    log::warn(std::string("Font missing from the asset table: ") + path);
    return nullptr;
  }
  // The atlas frees the buffer it owns with IM_FREE, so hand it one of its own.
  void* data = IM_ALLOC(asset->data.size());
  std::memcpy(data, asset->data.data(), asset->data.size());
  ImFontConfig cfg;
  cfg.OversampleH = 2;
  cfg.OversampleV = 1;
  std::snprintf(cfg.Name, sizeof cfg.Name, "%s", path);
  static const ImWchar ranges[] = {0x0020, 0x00FF, 0x0100, 0x017F, 0x2010, 0x205E, 0x2190, 0x21FF, 0x25A0, 0x25FF, 0};
  return ImGui::GetIO().Fonts->AddFontFromMemoryTTF(data, static_cast<int>(asset->data.size()), size, &cfg, ranges);
}

}  // namespace

ImVec4 themePrimaryColor(const Theme& t) {
  if (auto c = parseCssColor(t.primaryColor)) return ImVec4(c->r, c->g, c->b, c->a);
  return ImVec4(0.74f, 0.62f, 0.0f, 1);
}

float themeBaseFontSize(const Theme& theme) {
  if (auto v = theme.variable("--font-size-base")) {
    if (auto px = parseCssPixels(*v)) return *px;
  }
  return 13.0f;
}

UiFonts loadFonts(float baseSizePx, float scale) {
  auto& io = ImGui::GetIO();
  io.Fonts->Clear();
  // Slightly larger than the CSS size: ImGui's rasteriser renders smaller.
  const float size = (baseSizePx + 1.0f) * scale;
  UiFonts f;
  f.regular = addFont("/fonts/Inter-Regular.otf", size);
  f.bold = addFont("/fonts/Inter-Bold.otf", size);
  f.italic = addFont("/fonts/Inter-Italic.otf", size);
  f.mono = addFont("/fonts/Mono-Regular.ttf", size);
  f.title = addFont("/fonts/Inter-Bold.otf", size * 1.9f);
  if (!f.regular) f.regular = io.Fonts->AddFontDefault();
  for (ImFont** p : {&f.bold, &f.italic, &f.mono, &f.title}) {
    if (!*p) *p = f.regular;
  }
  io.FontDefault = f.regular;
  return f;
}

void applyThemeStyle(const Theme& t, float scale) {
  ImGuiStyle style;
  ImGui::StyleColorsDark(&style);
  const ImVec4 main = color(t, "--color-dark-main", ImVec4(0.05f, 0.05f, 0.06f, 1));
  const ImVec4 alt = color(t, "--color-dark-main-alt", main);
  const ImVec4 darker = color(t, "--color-dark-main-darker1", main);
  const ImVec4 darkest = color(t, "--color-dark-main-darker2", main);
  const ImVec4 text = color(t, "--color-dark-text", ImVec4(1, 1, 1, 1));
  const ImVec4 disabled = color(t, "--color-dark-text-disabled", ImVec4(0.63f, 0.63f, 0.63f, 1));
  const ImVec4 fields = color(t, "--color-dark-fields-background", ImVec4(0.13f, 0.14f, 0.16f, 1));
  const ImVec4 hover = color(t, "--color-dark-element-hover", ImVec4(0.14f, 0.14f, 0.14f, 1));
  const ImVec4 selection = color(t, "--color-dark-selection", ImVec4(0.5f, 0.45f, 0.04f, 0.12f));
  const ImVec4 borderSel = color(t, "--color-dark-border-selection", ImVec4(1, 0.8f, 0, 1));
  const ImVec4 progress = color(t, "--color-dark-progressbar", ImVec4(1, 0.84f, 0, 1));
  const ImVec4 dialog = color(t, "--color-dark-dialog", main);
  const ImVec4 grey = color(t, "--color-grey", ImVec4(0.5f, 0.5f, 0.5f, 1));
  const ImVec4 primary = themePrimaryColor(t);

  ImVec4* c = style.Colors;
  c[ImGuiCol_Text] = text;
  c[ImGuiCol_TextDisabled] = disabled;
  c[ImGuiCol_WindowBg] = main;
  c[ImGuiCol_ChildBg] = alt;
  c[ImGuiCol_PopupBg] = dialog;
  c[ImGuiCol_Border] = withAlpha(grey, 0.35f);
  c[ImGuiCol_BorderShadow] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_FrameBg] = fields;
  c[ImGuiCol_FrameBgHovered] = mix(fields, hover, 0.6f);
  c[ImGuiCol_FrameBgActive] = mix(fields, primary, 0.25f);
  c[ImGuiCol_TitleBg] = darker;
  c[ImGuiCol_TitleBgActive] = alt;
  c[ImGuiCol_TitleBgCollapsed] = darkest;
  c[ImGuiCol_MenuBarBg] = darker;
  c[ImGuiCol_ScrollbarBg] = darkest;
  c[ImGuiCol_ScrollbarGrab] = withAlpha(grey, 0.5f);
  c[ImGuiCol_ScrollbarGrabHovered] = withAlpha(grey, 0.7f);
  c[ImGuiCol_ScrollbarGrabActive] = primary;
  c[ImGuiCol_CheckMark] = primary;
  c[ImGuiCol_SliderGrab] = primary;
  c[ImGuiCol_SliderGrabActive] = progress;
  c[ImGuiCol_Button] = mix(fields, main, 0.3f);
  c[ImGuiCol_ButtonHovered] = hover;
  c[ImGuiCol_ButtonActive] = mix(hover, primary, 0.35f);
  c[ImGuiCol_Header] = withAlpha(primary, 0.22f);
  c[ImGuiCol_HeaderHovered] = hover;
  c[ImGuiCol_HeaderActive] = withAlpha(primary, 0.35f);
  c[ImGuiCol_Separator] = withAlpha(grey, 0.3f);
  c[ImGuiCol_SeparatorHovered] = borderSel;
  c[ImGuiCol_SeparatorActive] = primary;
  c[ImGuiCol_ResizeGrip] = withAlpha(grey, 0.2f);
  c[ImGuiCol_ResizeGripHovered] = withAlpha(primary, 0.6f);
  c[ImGuiCol_ResizeGripActive] = primary;
  c[ImGuiCol_Tab] = darker;
  c[ImGuiCol_TabHovered] = hover;
  c[ImGuiCol_TabActive] = alt;
  c[ImGuiCol_TabUnfocused] = darkest;
  c[ImGuiCol_TabUnfocusedActive] = darker;
  c[ImGuiCol_PlotHistogram] = progress;
  c[ImGuiCol_TableHeaderBg] = darker;
  c[ImGuiCol_TextSelectedBg] = ImVec4(selection.x, selection.y, selection.z, std::max(selection.w, 0.35f));
  c[ImGuiCol_DragDropTarget] = borderSel;
  c[ImGuiCol_NavHighlight] = borderSel;
  c[ImGuiCol_ModalWindowDimBg] = ImVec4(0, 0, 0, 0.6f);

  style.WindowRounding = 6;
  style.ChildRounding = 4;
  style.FrameRounding = 4;
  style.PopupRounding = 4;
  style.GrabRounding = 3;
  style.TabRounding = 4;
  style.ScrollbarRounding = 6;
  style.WindowBorderSize = 0;
  style.FrameBorderSize = 0;
  style.WindowPadding = ImVec2(12, 12);
  style.FramePadding = ImVec2(8, 5);
  style.ItemSpacing = ImVec2(8, 7);
  style.ScaleAllSizes(scale);
  ImGui::GetStyle() = style;
}

}  // namespace q
