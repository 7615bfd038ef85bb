#include "studio/layout_presets.hpp"

#include <initializer_list>

#include "ui/dock/dock_manager.hpp"

namespace q::studio {

namespace {

// A node: widget names ("*" suffix: active) and sub-panels.
struct P {
  int percent;
  const char* position;
  Json node;
};
Json node(std::initializer_list<const char*> widgets, std::initializer_list<P> panels = {}) {
  Json n = {{"widgets", Json::array()}, {"panels", Json::array()}};
  for (std::string w : widgets) {
    bool active = !w.empty() && w.back() == '*';
    if (active) w.pop_back();
    n["widgets"].push_back({{"name", w}, {"active", active}});
  }
  for (const P& p : panels) n["panels"].push_back({{"panel", p.node}, {"splitPercentage", p.percent}, {"position", p.position}});
  return n;
}

Json compositionLike(bool helpActive) {
  return node({"renderer*"},
              {{40, "right",
                node({"inspector", "preview", helpActive ? "composition" : "composition*", "maps", "code",
                      helpActive ? "help*" : "help"})},
               {40, "bottom",
                node({"log*", "cache", "resources", "variables", "jobs", "assetStore", "profiler"},
                     {{50, "top", node({"project*"}, {{50, "right", node({"sceneGraph*"})}})}})}});
}

void collectNames(const Json& n, std::vector<std::string>& out) {
  if (!n.is_object()) return;
  if (auto w = n.find("widgets"); w != n.end() && w->is_array()) {
    for (const Json& e : *w) {
      if (e.is_object() && e.contains("name") && e["name"].is_string()) out.push_back(e["name"].get<std::string>());
    }
  }
  if (auto p = n.find("panels"); p != n.end() && p->is_array()) {
    for (const Json& e : *p) {
      if (e.is_object()) collectNames(e.value("panel", Json()), out);
    }
  }
}

}  // namespace

std::string layoutText(const Json& layout) { return ui::dock::layoutText(layout); }

std::uint32_t stringHash(const std::string& utf8) { return ui::dock::layoutHash(utf8); }

Json withoutWidget(const Json& layout, const std::string& name) {
  if (!layout.is_object()) return layout;
  Json out = layout;
  if (auto w = out.find("widgets"); w != out.end() && w->is_array()) {
    Json kept = Json::array();
    for (const Json& e : *w) {
      if (!(e.is_object() && e.value("name", Json()) == name)) kept.push_back(e);
    }
    *w = std::move(kept);
  }
  if (auto p = out.find("panels"); p != out.end() && p->is_array()) {
    for (Json& e : *p) {
      if (e.is_object() && e.contains("panel")) e["panel"] = withoutWidget(e["panel"], name);
    }
  }
  return out;
}

std::vector<std::string> layoutWidgetNames(const Json& layout) {
  std::vector<std::string> out;
  collectNames(layout, out);
  return out;
}

bool isLayoutNode(const Json& layout) {
  return layout.is_object() && layout.contains("widgets") && layout["widgets"].is_array() &&
         layout.contains("panels") && layout["panels"].is_array();
}

std::vector<LayoutPreset> buildPresets(bool helpDockEnabled) {
  std::vector<LayoutPreset> out;
  out.push_back({"default", "Default",
                 node({"renderer*"},
                      {{75, "right", node({"sceneGraph*"}, {{40, "bottom", node({"inspector*"})}})},
                       {25, "left", node({"project*"}, {{75, "bottom", node({"preview*"})}})},
                       {75, "bottom",
                        node({"code", "cache", "resources", "variables", "jobs", "help", "composition", "maps",
                              "assetStore", "profiler", "log*"})}})});
  out.push_back({"coding", "Coding",
                 node({"renderer*"},
                      {{35, "right", node({"inspector", "preview", "composition", "maps", "code*", "help"},
                                          {{25, "left", node({"project*", "sceneGraph"})}})},
                       {40, "bottom", node({"log*", "cache", "resources", "jobs", "assetStore"},
                                           {{50, "top", node({"variables*", "profiler"})}})}})});
  out.push_back({"composition", "Composition", compositionLike(false)});
  out.push_back({"maps", "Maps",
                 node({"renderer*"},
                      {{50, "right", node({"inspector", "preview", "composition", "maps*", "code", "help"})},
                       {80, "bottom", node({"log*", "cache", "resources", "variables", "jobs", "assetStore", "profiler",
                                            "project", "sceneGraph"})}})});
  if (helpDockEnabled) out.push_back({"help", "Help", compositionLike(true)});
  for (LayoutPreset& p : out) {
    if (!helpDockEnabled) p.layout = withoutWidget(p.layout, "help");
    p.hash = layoutHash(p.layout);
  }
  out.push_back({"custom", "Custom", nullptr, 0});
  return out;
}

std::size_t PresetSelection::selectByState(const Json& layout) {
  const std::uint32_t h = layoutHash(layout);
  for (std::size_t i = 0; i + 1 < presets_.size(); ++i) {
    if (presets_[i].hash == h) return active_ = i;
  }
  presets_.back().layout = layout;
  return active_ = customIndex();
}

std::optional<std::size_t> PresetSelection::findByDisplayName(const std::string& displayName) const {
  for (std::size_t i = 0; i < presets_.size(); ++i) {
    if (presets_[i].displayName == displayName) return i;
  }
  return std::nullopt;
}

std::optional<Json> PresetSelection::layoutFor(std::size_t index) const {
  if (index >= presets_.size() || presets_[index].layout.is_null()) return std::nullopt;
  return presets_[index].layout;
}

}  // namespace q::studio
