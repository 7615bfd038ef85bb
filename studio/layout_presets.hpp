// The studio's layout presets and the matching of a layout to them.
//
// A layout is the dock's JSON tree: {widgets: [{name, active}], panels:
// [{panel, splitPercentage, position}]}. Presets are compared by the hash of
// their canonical text (fixed key order, integral numbers without a
// fraction), so a saved layout keeps matching its preset whichever JSON
// library wrote it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace q::studio {

struct LayoutPreset {
  std::string name;         // "default"
  std::string displayName;  // "Default"
  Json layout;              // null for "Custom" until a layout matched no preset
  std::uint32_t hash = 0;   // of layout's canonical text; 0 for "Custom"
};

// The layout's text as the dock writes it (its fixed key order).
std::string layoutText(const Json& layout);
// The engine's string hash: h = h * 31 + UTF-16 code unit, wrapped to 32
// bits, plus 2^31.
std::uint32_t stringHash(const std::string& utf8);
inline std::uint32_t layoutHash(const Json& layout) { return stringHash(layoutText(layout)); }

// The layout with every entry of the widget removed, recursively.
Json withoutWidget(const Json& layout, const std::string& name);
// Every widget name the layout places, in tree order.
std::vector<std::string> layoutWidgetNames(const Json& layout);
// Whether the value has the shape of a layout node (widgets and panels lists).
bool isLayoutNode(const Json& layout);

// Default, Coding, Composition, Maps, Help (only with the help dock), Custom.
std::vector<LayoutPreset> buildPresets(bool helpDockEnabled);

// The presets and which one is active.
class PresetSelection {
 public:
  explicit PresetSelection(bool helpDockEnabled) : presets_(buildPresets(helpDockEnabled)) {}

  const std::vector<LayoutPreset>& presets() const { return presets_; }
  std::size_t active() const { return active_; }
  const LayoutPreset& activePreset() const { return presets_[active_]; }
  const LayoutPreset& defaultPreset() const { return presets_.front(); }
  std::size_t customIndex() const { return presets_.size() - 1; }
  // The first preset with the layout's hash becomes active; else "Custom",
  // which takes the layout.
  std::size_t selectByState(const Json& layout);
  // The preset of that display name, if any.
  std::optional<std::size_t> findByDisplayName(const std::string& displayName) const;
  // The layout a click on the preset restores; none for "Custom" before any
  // custom layout exists.
  std::optional<Json> layoutFor(std::size_t index) const;

 private:
  std::vector<LayoutPreset> presets_;
  std::size_t active_ = 0;
};

}  // namespace q::studio
