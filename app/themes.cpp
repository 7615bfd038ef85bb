/*
 * Holds the built-in visual themes and parses the CSS colour and pixel values that theme variables
 * use. Each theme starts from one shared list of CSS variables and then gets its own app bar
 * height, a common primary colour and an optional logo. The registry keeps its themes in a vector,
 * looks them up by name with a linear scan, and records the current one as an index into that
 * vector. Applying a theme runs the style hook, then the code editor hook, then broadcasts
 * ThemeChanged on the event bus and waits for its listeners before recording the new current
 * theme.
 */
#include "app/themes.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "app/app_events.hpp"
#include "core/log.hpp"
#include "platform/event_bus.hpp"

namespace q {

namespace {

// The variables both themes share; only the app bar height differs.
const std::vector<std::pair<std::string, std::string>> kSharedVariables = {
    {"--color-dark-main", "#0c0c0f"},
    {"--color-dark-main-alt", "#0e0e11"},
    {"--color-dark-main-alt-darker", "#101014"},
    {"--color-dark-main-highlight1", "#0c0c0f"},
    {"--color-dark-main-highlight2", "#0e0e11"},
    {"--color-dark-main-darker1", "#0a0a0d"},
    {"--color-dark-main-darker2", "#08080b"},
    {"--color-dark-text", "#ffffff"},
    {"--color-dark-text-disabled", "#a0a0a0"},
    {"--color-dark-progressbar", "#ffd500"},
    {"--color-dark-progressbar-bg", "#101010"},
    {"--color-dark-selection", "rgba(126,116,11,0.12)"},
    {"--color-dark-border-selection", "#ffcc00"},
    {"--color-dark-fields-background", "#222428"},
    {"--color-dark-dialog", "#0c0c0f"},
    {"--color-dark-button", "#0c0c0f"},
    {"--color-dark-element-hover", "#242424"},
    {"--color-dark-alert-info", "#004080"},
    {"--color-dark-alert-warning", "#808000"},
    {"--color-dark-alert-error", "#800000"},
    {"--color-light-main-highlight2", "#e0e0e0"},
    {"--color-light-fields-background", "#d6d6d6"},
    {"--color-grey", "#808080"},
    {"--font-family-console", "'MD IO', Courier New"},
    {"--font-family-tabs", "'Inter', Verdana, Arial, sans-serif"},
    {"--font-family", "'Inter', Verdana, Arial, sans-serif"},
    {"--font-size-base", "13px"},
};

// Copies the shared variables and then appends --height-appbar, so that variable is always last;
// every theme gets the same primary colour.
Theme makeTheme(std::string name, std::string appbarHeight, std::string logoUrl) {
  Theme t;
  t.name = std::move(name);
  t.cssVariables = kSharedVariables;
  t.cssVariables.emplace_back("--height-appbar", std::move(appbarHeight));
  t.primaryColor = "#bd9d01";
  t.logoUrl = std::move(logoUrl);
  return t;
}

// Strips whitespace from both ends; the cast keeps isspace defined for negative char values.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Accepts only when strtof uses all of the trimmed text: " 12.5 " gives 12.5, while "12px" or ""
// give nullopt.
std::optional<float> parseNumber(std::string_view s) {
  s = trim(s);
  if (s.empty()) return std::nullopt;
  std::string text(s);
  char* end = nullptr;
  float v = std::strtof(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return v;
}

// Maps one hex character, in either case, to its value 0 to 15, and anything else to -1.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Linear scan that returns the first value stored under the key.
std::optional<std::string> Theme::variable(std::string_view key) const {
  for (const auto& [k, v] : cssVariables) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// Any non-hex character fails. Three digits expand each nibble times 17 ("#fff" gives 1,1,1); six
// or eight digits pair up, so "#336699" gives 0.2,0.4,0.6 with alpha 1. Any other digit count
// fails.
std::optional<Rgba> parseCssColor(std::string_view text) {
  text = trim(text);
  if (!text.empty() && text[0] == '#') {
    std::string_view h = text.substr(1);
    std::vector<int> d;
    for (char c : h) {
      int v = hexDigit(c);
      if (v < 0) return std::nullopt;
      d.push_back(v);
    }
    auto byte = [&](int i) { return (d[i] * 16 + d[i + 1]) / 255.0f; };
    auto nib = [&](int i) { return (d[i] * 17) / 255.0f; };
    if (d.size() == 3) return Rgba{nib(0), nib(1), nib(2), 1};
    if (d.size() == 6) return Rgba{byte(0), byte(2), byte(4), 1};
    if (d.size() == 8) return Rgba{byte(0), byte(2), byte(4), byte(6)};
    return std::nullopt;
  }
  // In the rgb() form, channels are clamped to 0 to 255 and alpha to 0 to 1: "rgba(300, 0, 0,
  // 0.5)" gives 1,0,0,0.5. An empty part, as in "rgb(1,2,3,)", fails.
  bool hasAlpha = text.rfind("rgba(", 0) == 0;
  if (!hasAlpha && text.rfind("rgb(", 0) != 0) return std::nullopt;
  if (text.back() != ')') return std::nullopt;
  auto inner = text.substr(hasAlpha ? 5 : 4);
  inner.remove_suffix(1);
  std::vector<float> parts;
  while (true) {
    auto comma = inner.find(',');
    auto v = parseNumber(inner.substr(0, comma));
    if (!v) return std::nullopt;
    parts.push_back(*v);
    if (comma == std::string_view::npos) break;
    inner.remove_prefix(comma + 1);
  }
  if (parts.size() != (hasAlpha ? 4u : 3u)) return std::nullopt;
  auto channel = [](float v) { return std::clamp(v, 0.0f, 255.0f) / 255.0f; };
  return Rgba{channel(parts[0]), channel(parts[1]), channel(parts[2]),
              hasAlpha ? std::clamp(parts[3], 0.0f, 1.0f) : 1.0f};
}

// Requires a "px" suffix after at least one character: "48px" gives 48, while "px" alone or "48"
// give nullopt.
std::optional<float> parseCssPixels(std::string_view text) {
  text = trim(text);
  if (text.size() < 3 || text.substr(text.size() - 2) != "px") return std::nullopt;
  return parseNumber(text.substr(0, text.size() - 2));
}

ThemeRegistry::ThemeRegistry() {
  themes_.push_back(makeTheme("default", "48px", ""));
  themes_.push_back(makeTheme("quillora", "64px", "./Quillora_Logo.svg"));
}

std::vector<std::string> ThemeRegistry::names() const {
  std::vector<std::string> out;
  for (const auto& t : themes_) out.push_back(t.name);
  return out;
}

const Theme* ThemeRegistry::find(std::string_view name) const {
  for (const auto& t : themes_) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

bool ThemeRegistry::isKnown(std::string_view name) const { return find(name) != nullptr; }

// An unknown name is only logged and leaves the current theme unchanged.
Task<void> ThemeRegistry::apply(std::string name, EventBus& bus) {
  const Theme* theme = find(name);
  if (!theme) {
    log::warn("Unknown theme: " + name);
    co_return;
  }
  if (styleApplier_) styleApplier_(*theme);
  // The code editor hook runs only when the theme names an editor theme and a hook is set.
  if (!theme->codeEditorTheme.empty() && codeEditorSink_) codeEditorSink_(theme->codeEditorTheme);
  // A failing ThemeChanged listener is logged and does not stop the apply.
  try {
    Pending<void> changed = bus.emit(ThemeChanged{name});
    co_await changed.wait();
  } catch (const std::exception& e) {
    log::error(std::string(ThemeChanged::name) + " listener failed: " + e.what());
  }
  // The pointer from find() points into themes_, so subtracting the start of the vector gives the
  // index of the theme that was applied.
  current_ = static_cast<std::size_t>(theme - themes_.data());
}

}  // namespace q
