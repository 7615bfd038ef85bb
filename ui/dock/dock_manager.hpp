// The docking layout manager: a tree of panels, each holding one or more
// widgets as tabs, separated by draggable splitters. A tab can be dropped
// onto any panel to join it or split it on one side, any panel can be shown
// full screen, and the arrangement is saved as a small JSON layout and
// rebuilt from one.
//
// This is the logic only (no ImGui): rectangles, hit tests, hotspots and the
// layout tree. ui/dock/dock_view.hpp draws it and feeds it the pointer.
//
// Ownership: the container owns every widget it created (stable addresses
// for its lifetime); panels are shared so that a panel that removes itself
// while one of its own methods runs stays alive until that method returns.
//
// Misuse throws DockError with the messages below; restoreState never throws
// for a bad layout: it falls back.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace q::ui::dock {

class DockContainer;
class DockPanel;
class DockWidget;

class DockError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The exact texts of misuse.
inline constexpr const char* kNoElement = "DockWidget DOM Element Parent is null!";
inline constexpr const char* kNoContainer = "Container is null!";
inline constexpr const char* kRefNotFound = "Reference panel not found for widget:";
inline constexpr const char* kNoJoinRef = "No reference panel to join with!";
inline constexpr const char* kNoSplitRef = "No reference panel to split from!";
inline constexpr const char* kNotInPanel = "Widget is not part of this panel!";
inline constexpr const char* kPanelHasWidgets = "Cannot remove panel, it still has widgets!";
inline constexpr const char* kEntryNeedsName = "Invalid state: widget entry needs a name.";
inline constexpr const char* kResetMessage =
    "Not all widgets could be restored. Adding missing widgets and resetting to default view.";

// Sizes in pixels.
inline constexpr float kSplitterSize = 4;
inline constexpr float kTabStripHeight = 28;
inline constexpr float kTabMinWidth = 50;
inline constexpr float kTabPadX = 16, kTabPadY = 6;
inline constexpr float kMinPercent = 5, kMaxPercent = 95;

enum class DockPosition { none, join, left, right, top, bottom };
const char* positionName(DockPosition p);
// "left", "right", "top", "bottom", "join"; nullopt for anything else.
std::optional<DockPosition> positionFromName(std::string_view name);

struct DockRect {
  float x = 0, y = 0, w = 0, h = 0;
  bool contains(float px, float py) const { return px >= x && py >= y && px < x + w && py < y + h; }
  bool operator==(const DockRect&) const = default;
};

// What a widget draws into: its content rectangle in window pixels.
using DrawFn = std::function<void(const DockRect& content)>;
// left, top, width, height of the widget's content in window pixels.
using ResizeFn = std::function<void(float left, float top, float width, float height)>;

class DockWidget {
 public:
  const std::string& id() const { return id_; }
  const std::string& getName() const { return name_; }
  const std::string& getTitle() const { return title_; }
  void setTitle(std::string title) { title_ = std::move(title); }
  bool isActive() const { return active_; }
  bool noPointerEvents() const { return noPointerEvents_; }
  DockPanel* panel() const { return panel_; }
  DockContainer* container() const { return container_; }

  // Makes this the active tab of its panel (saves the layout).
  void activate();
  void setActive(bool active) { active_ = active; }
  // Takes the widget out of its panel (if any).
  void removeFromPanel();
  // Reports the content rectangle to onResize when it changed since the last report.
  void resized();
  // The content rectangle: the panel's area below the tab strip while
  // active and shown, else empty.
  DockRect contentRect() const;

  DrawFn draw;
  ResizeFn onResize;

 private:
  friend class DockContainer;
  friend class DockPanel;
  DockWidget() = default;
  std::string id_, name_, title_;
  bool active_ = false, noPointerEvents_ = false;
  DockPanel* panel_ = nullptr;
  DockContainer* container_ = nullptr;
  std::optional<DockRect> reported_;
};

struct SubPanel {
  std::shared_ptr<DockPanel> panel;
  DockPosition position = DockPosition::left;
  double splitPercentage = 50;
  DockRect splitter;      // where the splitter lies
  DockRect rect;          // the area that was split
  bool splitterHidden = false;
};

class DockPanel : public std::enable_shared_from_this<DockPanel> {
 public:
  // Throws kNoContainer without one.
  explicit DockPanel(DockContainer* container);

  const std::string& id() const { return id_; }
  DockContainer* container() const { return container_; }
  const std::vector<DockWidget*>& widgets() const { return widgets_; }
  const std::vector<SubPanel>& subPanels() const { return subPanels_; }
  DockPanel* parentPanel() const { return parent_; }
  const DockRect& rect() const { return rect_; }
  bool isHidden() const { return hidden_; }
  bool isFullscreen() const { return fullscreen_; }
  DockWidget* activeWidget() const;

  void addWidget(DockWidget& widget);
  // Throws kNotInPanel when the widget is elsewhere.
  void removeWidget(DockWidget& widget);
  void activateWidget(DockWidget& widget);
  void addSubPanel(std::shared_ptr<DockPanel> panel, DockPosition position, double percentage);
  void removeSubPanel(DockPanel& panel);
  // Takes the panel out of its parent; throws kPanelHasWidgets while it has tabs.
  void remove();
  // Takes over the widgets and sub-panels of `other`.
  void mergePanel(DockPanel& other);
  // The panel in this subtree that holds the widget, or null.
  DockPanel* getRefPanel(const DockWidget& widget);
  void update(DockRect rect);
  Json saveState() const;
  // Sub-panels first, then the own tabs; empties this subtree.
  void extractAllWidgets(std::vector<DockWidget*>& into);
  // Sets the new percentage of sub-panel `index`, clamped to 5..95.
  void setSplitPercentage(std::size_t index, double percentage);

  void show() { hidden_ = false; }
  void hide() { hidden_ = true; }
  void logState(int depth, std::string& out) const;

 private:
  friend class DockContainer;
  void startFullscreen(DockPanel& target);
  bool endFullscreen();
  bool contains(const DockPanel& other) const;

  std::string id_;
  DockContainer* container_;
  std::vector<DockWidget*> widgets_;
  std::vector<SubPanel> subPanels_;
  DockPanel* parent_ = nullptr;
  DockRect rect_;
  bool fullscreen_ = false, hidden_ = false;
  DockPanel* mergedInto_ = nullptr;  // set when another panel took this one over
};

struct Hotspot {
  DockRect rect;
  DockPanel* panel = nullptr;
  DockPosition position = DockPosition::join;
};

// A splitter as the view hit-tests it.
struct SplitterRef {
  DockPanel* panel = nullptr;
  std::size_t index = 0;   // in panel->subPanels()
  DockRect rect;
  bool vertical = false;   // a left/right split: dragged sideways
};

class DockContainer {
 public:
  DockContainer();
  ~DockContainer();
  DockContainer(const DockContainer&) = delete;
  DockContainer& operator=(const DockContainer&) = delete;

  // A widget the container owns. `draw` is required (kNoElement without).
  DockWidget& createWidget(std::string name, std::string title, DrawFn draw, bool noPointerEvents = false);
  DockWidget* findWidget(std::string_view name) const;
  const std::vector<std::unique_ptr<DockWidget>>& allWidgets() const { return owned_; }

  // No position: a new root panel. join: a further tab of the reference's
  // panel. Else: a new sub-panel of the reference's panel on that side.
  // The reference is a panel or a widget (its panel). Returns the widget's panel.
  DockPanel& addWidget(DockWidget& widget, DockPosition position = DockPosition::none,
                       DockPanel* reference = nullptr, double percentage = 50);
  DockPanel& addWidget(DockWidget& widget, DockPosition position, DockWidget& reference, double percentage = 50);
  DockPanel* getRefPanel(const DockWidget& widget) const;
  DockPanel* root() const { return root_.get(); }

  // The container's rectangle in window pixels; lays everything out.
  void setRect(DockRect rect);
  const DockRect& rect() const { return rect_; }
  // Lays out the tree in the current rectangle and saves the layout.
  void update();

  // The current layout (see positionName for positions).
  Json saveState();
  // Rebuilds from `state`, or from `fallback` when it cannot; returns false
  // when the fallback was used.
  bool restoreState(const Json& state, const Json& fallback);
  const std::string& stateStr() const { return stateStr_; }
  const Json& originalState() const { return originalState_; }
  // Called with the layout whenever its JSON text changes.
  std::function<void(const Json& layout)> onstatechange;
  // Where log lines go (reset message, logState); stderr-free by default.
  std::function<void(const std::string&)> log;

  void startFullscreen(DockPanel& panel);
  void endFullscreen();
  DockPanel* fullscreenPanel() const;

  // Tab dragging.
  void startDragging(DockWidget& widget);
  void dragOver(float x, float y);
  // Drops on the active hotspot (if any); the drag ends either way.
  void stopDragging();
  void cancelDragging();
  bool dragging() const { return dragging_; }
  DockWidget* draggingWidget() const { return draggingWidget_; }
  const std::vector<Hotspot>& hotspots() const { return hotspots_; }
  const Hotspot* activeHotspot() const;
  // Panel outlines for the overlay: each shown panel inset by 2 px.
  std::vector<DockRect> overlayOutlines() const;

  // Splitters of shown panels, in tree order.
  std::vector<SplitterRef> splitters() const;
  // Splitter dragging with the pointer in window pixels.
  void dragSplitter(const SplitterRef& splitter, float x, float y);

  // Every panel, parents before their sub-panels.
  std::vector<DockPanel*> panels() const;
  std::string logState() const;

 private:
  friend class DockPanel;
  friend class DockWidget;
  DockPanel& splitFrom(DockPanel& reference, DockWidget& widget, DockPosition position, double percentage);
  void rebuild(std::vector<DockWidget*>& pool, const Json& node, DockPanel* reference, DockPosition position,
               double percentage);
  bool restoreFrom(const Json& state, const Json& fallback);
  void joinToRoot(std::vector<DockWidget*>& pool);
  void reportResizes();

  std::vector<std::unique_ptr<DockWidget>> owned_;
  std::shared_ptr<DockPanel> root_;
  DockRect rect_;
  std::string stateStr_;
  Json state_, originalState_;
  bool haveOriginal_ = false;
  bool dragging_ = false;
  DockWidget* draggingWidget_ = nullptr;
  std::vector<Hotspot> hotspots_;
  int activeHotspot_ = -1;
  int quiet_ = 0;  // > 0: no layout reports (a restore or a drop under way)
};

// The canonical text of a layout: keys in the layout's fixed order
// (widgets: name, active; panels: panel, splitPercentage, position) and
// numbers as a script runtime writes them (50, not 50.0), so equal layouts
// give equal text and saved layouts match their presets.
std::string layoutText(const Json& layout);
// h = h * 31 + UTF-16 code unit (wrapped to 32 bits), plus 2^31.
std::uint32_t layoutHash(std::string_view utf8Text);

}  // namespace q::ui::dock
