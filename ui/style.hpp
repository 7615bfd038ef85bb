// Maps an application theme onto Dear ImGui's style and loads the fonts of
// the asset table. Needs a current ImGui context.
#pragma once
#include <string>

struct ImFont;
struct ImVec4;

namespace q {

struct Theme;

struct UiFonts {
  ImFont* regular = nullptr;
  ImFont* bold = nullptr;
  ImFont* italic = nullptr;
  ImFont* mono = nullptr;
  ImFont* title = nullptr;  // bold, for headings
};

// Loads the Inter faces and the console font at the theme's base size times
// scale. Missing font files fall back to ImGui's built-in font (logged).
UiFonts loadFonts(float baseSizePx, float scale);

// Colours, rounding and spacing from the theme's variables.
void applyThemeStyle(const Theme& theme, float scale);

// The theme's primary colour (buttons, links, focus), gold when unreadable.
ImVec4 themePrimaryColor(const Theme& theme);

// Base font size of a theme in pixels ("--font-size-base"), 13 when unset.
float themeBaseFontSize(const Theme& theme);

}  // namespace q
