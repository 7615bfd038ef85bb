// The two application themes and the operations on them. Applying a theme
// records its variables for the style (the host maps them onto the UI
// toolkit), and announces `theme:changed` on the EventBus.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/task.hpp"

namespace q {

class EventBus;

struct Theme {
  std::string name;
  std::vector<std::pair<std::string, std::string>> cssVariables;
  std::string primaryColor;
  std::string codeEditorTheme;
  std::string logoUrl;

  std::optional<std::string> variable(std::string_view key) const;
};

struct Rgba {
  float r = 0, g = 0, b = 0, a = 1;  // 0..1
  bool operator==(const Rgba&) const = default;
};

// "#rgb", "#rrggbb", "#rrggbbaa", "rgb(r,g,b)", "rgba(r,g,b,a)"; nullopt when
// the text is none of these.
std::optional<Rgba> parseCssColor(std::string_view text);

// Pixels from a CSS length such as "13px"; nullopt otherwise.
std::optional<float> parseCssPixels(std::string_view text);

class ThemeRegistry {
 public:
  ThemeRegistry();

  std::vector<std::string> names() const;
  bool isKnown(std::string_view name) const;
  const Theme& current() const { return themes_[current_]; }
  const Theme* find(std::string_view name) const;

  // Unknown names are logged ("Unknown theme: ") and change nothing.
  Task<void> apply(std::string name, EventBus& bus);

  // Called with the theme once its variables are in force (the host restyles).
  void setStyleApplier(std::function<void(const Theme&)> fn) { styleApplier_ = std::move(fn); }
  // Called with a non-empty code editor theme (the store's mutation).
  void setCodeEditorThemeSink(std::function<void(const std::string&)> fn) { codeEditorSink_ = std::move(fn); }

 private:
  std::vector<Theme> themes_;
  std::size_t current_ = 0;
  std::function<void(const Theme&)> styleApplier_;
  std::function<void(const std::string&)> codeEditorSink_;
};

}  // namespace q
