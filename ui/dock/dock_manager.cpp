#include "ui/dock/dock_manager.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/ids.hpp"

namespace q::ui::dock {

const char* positionName(DockPosition p) {
  switch (p) {
    case DockPosition::join: return "join";
    case DockPosition::left: return "left";
    case DockPosition::right: return "right";
    case DockPosition::top: return "top";
    case DockPosition::bottom: return "bottom";
    case DockPosition::none: break;
  }
  return "";
}

std::optional<DockPosition> positionFromName(std::string_view name) {
  for (auto p : {DockPosition::join, DockPosition::left, DockPosition::right, DockPosition::top, DockPosition::bottom})
    if (name == positionName(p)) return p;
  return std::nullopt;
}

namespace {

double clampPercent(double p) { return std::clamp(p, double(kMinPercent), double(kMaxPercent)); }

// Holds off layout reports while a restore or a drop is half done, so the
// owner hears of the finished arrangement only.
struct Quiet {
  int& depth;
  explicit Quiet(int& d) : depth(d) { ++depth; }
  ~Quiet() { --depth; }
};

}  // namespace

// ---------------------------------------------------------------- DockWidget

void DockWidget::activate() {
  if (panel_) panel_->activateWidget(*this);
}

void DockWidget::removeFromPanel() {
  if (panel_) panel_->removeWidget(*this);
}

DockRect DockWidget::contentRect() const {
  if (!panel_ || !active_ || panel_->isHidden()) return {};
  const DockRect& r = panel_->rect();
  return {r.x, r.y + kTabStripHeight, std::max(0.0f, r.w), std::max(0.0f, r.h - kTabStripHeight)};
}

void DockWidget::resized() {
  DockRect r = contentRect();
  if (reported_ && *reported_ == r) return;
  reported_ = r;
  if (onResize) onResize(r.x, r.y, r.w, r.h);
}

// ----------------------------------------------------------------- DockPanel

DockPanel::DockPanel(DockContainer* container) : id_(ids::newUuid()), container_(container) {
  if (!container) throw DockError(kNoContainer);
}

DockWidget* DockPanel::activeWidget() const {
  for (auto* w : widgets_)
    if (w->isActive()) return w;
  return nullptr;
}

void DockPanel::addWidget(DockWidget& widget) {
  if (widget.panel_ && widget.panel_ != this) widget.panel_->removeWidget(widget);
  if (std::find(widgets_.begin(), widgets_.end(), &widget) == widgets_.end()) widgets_.push_back(&widget);
  widget.panel_ = this;
  widget.container_ = container_;
  activateWidget(widget);
}

void DockPanel::activateWidget(DockWidget& widget) {
  if (widget.panel_ != this) return;
  for (auto* w : widgets_) w->setActive(w == &widget);
  container_->reportResizes();
  container_->saveState();
}

void DockPanel::removeWidget(DockWidget& widget) {
  auto it = std::find(widgets_.begin(), widgets_.end(), &widget);
  if (it == widgets_.end()) throw DockError(kNotInPanel);
  auto keep = shared_from_this();  // this panel may leave the tree below
  widgets_.erase(it);
  widget.panel_ = nullptr;
  widget.active_ = false;
  if (!widgets_.empty()) {
    activateWidget(*widgets_.front());
    return;
  }
  if (!subPanels_.empty()) {
    auto last = subPanels_.back().panel;
    subPanels_.pop_back();
    mergePanel(*last);
    container_->update();
  } else if (parent_) {
    remove();
    container_->update();
  }
  // A root panel without tabs and sub-panels stays.
}

void DockPanel::addSubPanel(std::shared_ptr<DockPanel> panel, DockPosition position, double percentage) {
  panel->parent_ = this;
  SubPanel entry;
  entry.panel = std::move(panel);
  entry.position = position;
  entry.splitPercentage = clampPercent(percentage);
  subPanels_.push_back(std::move(entry));
}

void DockPanel::removeSubPanel(DockPanel& panel) {
  auto it = std::find_if(subPanels_.begin(), subPanels_.end(), [&](const SubPanel& s) { return s.panel.get() == &panel; });
  if (it == subPanels_.end()) return;
  panel.parent_ = nullptr;
  subPanels_.erase(it);
}

void DockPanel::remove() {
  if (!widgets_.empty()) throw DockError(kPanelHasWidgets);
  if (parent_) parent_->removeSubPanel(*this);
}

void DockPanel::mergePanel(DockPanel& other) {
  auto keep = other.shared_from_this();
  for (auto* w : other.widgets_) {
    w->panel_ = this;
    widgets_.push_back(w);
  }
  other.widgets_.clear();
  for (auto& s : other.subPanels_) {
    s.panel->parent_ = this;
    subPanels_.push_back(std::move(s));
  }
  other.subPanels_.clear();
  other.parent_ = nullptr;
  other.mergedInto_ = this;
  if (!widgets_.empty() && !activeWidget()) widgets_.front()->setActive(true);
}

DockPanel* DockPanel::getRefPanel(const DockWidget& widget) {
  if (std::find(widgets_.begin(), widgets_.end(), &widget) != widgets_.end()) return this;
  for (auto& s : subPanels_)
    if (auto* p = s.panel->getRefPanel(widget)) return p;
  return nullptr;
}

bool DockPanel::contains(const DockPanel& other) const {
  if (this == &other) return true;
  for (auto& s : subPanels_)
    if (s.panel->contains(other)) return true;
  return false;
}

void DockPanel::update(DockRect r) {
  for (auto& s : subPanels_) {
    const double i = s.splitPercentage / 100.0, a = 1 - i;
    s.rect = r;
    DockRect sub;
    switch (s.position) {
      case DockPosition::left:
        sub = {r.x, r.y, float(r.w * i - kSplitterSize), r.h};
        s.splitter = {r.x + sub.w, r.y, kSplitterSize, r.h};
        r.x += float(r.w * i);
        r.w = float(r.w * a);
        break;
      case DockPosition::right:
        sub = {float(r.x + r.w * i + kSplitterSize), r.y, float(r.w * a - kSplitterSize), r.h};
        s.splitter = {sub.x - kSplitterSize, r.y, kSplitterSize, r.h};
        r.w = float(r.w * i);
        break;
      case DockPosition::top:
        sub = {r.x, r.y, r.w, float(r.h * i - kSplitterSize)};
        s.splitter = {r.x, r.y + sub.h, r.w, kSplitterSize};
        r.y += float(r.h * i);
        r.h = float(r.h * a);
        break;
      default:  // bottom
        sub = {r.x, float(r.y + r.h * i + kSplitterSize), r.w, float(r.h * a - kSplitterSize)};
        s.splitter = {r.x, sub.y - kSplitterSize, r.w, kSplitterSize};
        r.h = float(r.h * i);
        break;
    }
    s.panel->update(sub);
  }
  rect_ = r;
}

Json DockPanel::saveState() const {
  Json widgets = Json::array();
  for (auto* w : widgets_) widgets.push_back({{"name", w->getName()}, {"active", w->isActive()}});
  Json panels = Json::array();
  for (auto& s : subPanels_)
    panels.push_back(
        {{"panel", s.panel->saveState()}, {"splitPercentage", s.splitPercentage}, {"position", positionName(s.position)}});
  return {{"widgets", std::move(widgets)}, {"panels", std::move(panels)}};
}

void DockPanel::extractAllWidgets(std::vector<DockWidget*>& into) {
  for (auto& s : subPanels_) {
    s.panel->extractAllWidgets(into);
    s.panel->parent_ = nullptr;
  }
  subPanels_.clear();
  for (auto* w : widgets_) {
    w->panel_ = nullptr;
    w->active_ = false;
    into.push_back(w);
  }
  widgets_.clear();
}

void DockPanel::setSplitPercentage(std::size_t index, double percentage) {
  if (index < subPanels_.size()) subPanels_[index].splitPercentage = clampPercent(percentage);
}

void DockPanel::startFullscreen(DockPanel& target) {
  for (auto& s : subPanels_) {
    s.splitterHidden = true;
    s.panel->startFullscreen(target);
  }
  fullscreen_ = this == &target;
  hidden_ = !contains(target);
}

bool DockPanel::endFullscreen() {
  bool was = fullscreen_;
  fullscreen_ = false;
  hidden_ = false;
  for (auto& s : subPanels_) {
    s.splitterHidden = false;
    was = s.panel->endFullscreen() || was;
  }
  return was;
}

void DockPanel::logState(int depth, std::string& out) const {
  std::string pad(std::size_t(depth) * 2, ' ');
  out += pad + "Panel " + id_ + " [";
  for (std::size_t i = 0; i < widgets_.size(); ++i) {
    if (i) out += ", ";
    out += widgets_[i]->getName();
    if (widgets_[i]->isActive()) out += "*";
  }
  out += "]\n";
  for (auto& s : subPanels_) {
    char pct[32];
    auto end = std::to_chars(pct, pct + sizeof pct, s.splitPercentage).ptr;
    out += pad + "  " + positionName(s.position) + " " + std::string(pct, end) + ":\n";
    s.panel->logState(depth + 2, out);
  }
}

// ------------------------------------------------------------- DockContainer

DockContainer::DockContainer() = default;

DockContainer::~DockContainer() {
  // Panels hold raw widget pointers: let them go first.
  root_.reset();
}

DockWidget& DockContainer::createWidget(std::string name, std::string title, DrawFn draw, bool noPointerEvents) {
  if (!draw) throw DockError(kNoElement);
  auto w = std::unique_ptr<DockWidget>(new DockWidget());
  w->id_ = ids::newUuid();
  w->name_ = std::move(name);
  w->title_ = std::move(title);
  w->draw = std::move(draw);
  w->noPointerEvents_ = noPointerEvents;
  w->container_ = this;
  owned_.push_back(std::move(w));
  return *owned_.back();
}

DockWidget* DockContainer::findWidget(std::string_view name) const {
  for (auto& w : owned_)
    if (w->getName() == name) return w.get();
  return nullptr;
}

DockPanel* DockContainer::getRefPanel(const DockWidget& widget) const {
  return root_ ? root_->getRefPanel(widget) : nullptr;
}

DockPanel& DockContainer::splitFrom(DockPanel& reference, DockWidget& widget, DockPosition position,
                                    double percentage) {
  auto panel = std::make_shared<DockPanel>(this);
  panel->addWidget(widget);
  reference.addSubPanel(panel, position, percentage);
  return *panel;
}

DockPanel& DockContainer::addWidget(DockWidget& widget, DockPosition position, DockWidget& reference,
                                    double percentage) {
  DockPanel* ref = getRefPanel(reference);
  if (!ref) throw DockError(std::string(kRefNotFound) + " " + reference.getTitle());
  return addWidget(widget, position, ref, percentage);
}

DockPanel& DockContainer::addWidget(DockWidget& widget, DockPosition position, DockPanel* reference,
                                    double percentage) {
  if (position == DockPosition::join && !reference) throw DockError(kNoJoinRef);
  if (position != DockPosition::none && position != DockPosition::join && !reference) throw DockError(kNoSplitRef);
  DockPanel* result = nullptr;
  {
    Quiet quiet(quiet_);
    // Taking the widget out may merge the reference into another panel and
    // release it: keep it alive until it has been followed.
    std::shared_ptr<DockPanel> keepRef = reference ? reference->weak_from_this().lock() : nullptr;
    if (widget.panel_) widget.panel_->removeWidget(widget);
    while (reference && reference->mergedInto_) reference = reference->mergedInto_;
    if (position == DockPosition::none) {
      // A new root: the old tree's widgets become unplaced rather than
      // pointing into panels that go.
      if (root_) {
        std::vector<DockWidget*> dropped;
        root_->extractAllWidgets(dropped);
      }
      root_ = std::make_shared<DockPanel>(this);
      root_->addWidget(widget);
      result = root_.get();
    } else if (position == DockPosition::join) {
      reference->addWidget(widget);
      result = reference;
    } else {
      result = &splitFrom(*reference, widget, position, percentage);
    }
  }
  update();
  return *result;
}

void DockContainer::setRect(DockRect rect) {
  if (rect == rect_) return;
  rect_ = rect;
  update();
}

void DockContainer::update() {
  if (root_) {
    root_->update(rect_);
    // The full-screen panel covers the whole container.
    for (auto* p : panels())
      if (p->fullscreen_) p->rect_ = rect_;
  }
  reportResizes();
  saveState();
}

void DockContainer::reportResizes() {
  if (quiet_) return;
  for (auto& w : owned_) w->resized();
}

Json DockContainer::saveState() {
  if (!root_) return nullptr;
  Json layout = root_->saveState();
  if (quiet_) return layout;
  std::string text = layoutText(layout);
  if (text != stateStr_) {
    stateStr_ = std::move(text);
    state_ = layout;
    if (onstatechange) onstatechange(layout);
  }
  return layout;
}

void DockContainer::rebuild(std::vector<DockWidget*>& pool, const Json& node, DockPanel* reference,
                            DockPosition position, double percentage) {
  if (!node.is_object()) throw DockError("Invalid state: panel node is not an object.");
  const Json& widgets = node.contains("widgets") ? node["widgets"] : Json();
  const Json& children = node.contains("panels") ? node["panels"] : Json();
  if (!widgets.is_array() || !children.is_array())
    throw DockError("Invalid state: panel node needs widgets and panels lists.");
  DockPanel* panel = nullptr;
  DockWidget* active = nullptr;
  for (const Json& entry : widgets) {
    if (!entry.is_object() || !entry.contains("name")) throw DockError(kEntryNeedsName);
    const Json& name = entry["name"];
    if (!name.is_string()) throw DockError(kEntryNeedsName);
    auto it = std::find_if(pool.begin(), pool.end(),
                           [&](DockWidget* w) { return w->getName() == name.get_ref<const std::string&>(); });
    if (it == pool.end()) continue;
    DockWidget* w = *it;
    pool.erase(it);
    if (!panel) {
      if (reference) {
        panel = &splitFrom(*reference, *w, position, percentage);
      } else {
        root_ = std::make_shared<DockPanel>(this);
        root_->addWidget(*w);
        panel = root_.get();
      }
    } else {
      panel->addWidget(*w);
    }
    if (entry.contains("active") && entry["active"] == true) active = w;
  }
  if (active) panel->activateWidget(*active);
  if (!panel) return;  // its children go with it; their widgets stay pooled
  for (const Json& child : children) {
    if (!child.is_object() || !child.contains("panel")) throw DockError("Invalid state: sub-panel entry needs a panel.");
    auto pos = child.contains("position") && child["position"].is_string()
                   ? positionFromName(child["position"].get_ref<const std::string&>())
                   : std::nullopt;
    if (!pos || *pos == DockPosition::join) throw DockError("Invalid state: sub-panel entry needs a side.");
    double pct = 50;
    if (child.contains("splitPercentage")) {
      const Json& p = child["splitPercentage"];
      if (!p.is_number()) throw DockError("Invalid state: split percentage is not a number.");
      pct = p.get<double>();
      if (!std::isfinite(pct)) pct = 50;
    }
    rebuild(pool, child["panel"], panel, *pos, pct);
  }
}

bool DockContainer::restoreState(const Json& state, const Json& fallback) {
  if (!state.is_object() || !state.contains("widgets") || !state.contains("panels")) return true;
  bool used = true;
  {
    Quiet quiet(quiet_);
    // The hotspots of a drag under way name panels that are about to go.
    cancelDragging();
    endFullscreen();
    if (!haveOriginal_) {
      haveOriginal_ = true;
      originalState_ = root_ ? root_->saveState() : Json();
    }
    used = restoreFrom(state, fallback);
  }
  update();
  return used;
}

bool DockContainer::restoreFrom(const Json& state, const Json& fallback) {
  std::vector<DockWidget*> pool;
  if (root_) root_->extractAllWidgets(pool);
  root_.reset();
  const bool isFallback = layoutText(state) == layoutText(fallback);
  bool usedGiven = true;
  try {
    rebuild(pool, state, nullptr, DockPosition::none, 50);
  } catch (const std::exception& e) {
    if (log) log(std::string("Could not restore the layout: ") + e.what());
    if (root_) root_->extractAllWidgets(pool);
    root_.reset();
    usedGiven = false;
    if (!isFallback) {
      try {
        rebuild(pool, fallback, nullptr, DockPosition::none, 50);
      } catch (const std::exception& e2) {
        if (log) log(std::string("Could not restore the fallback layout: ") + e2.what());
        if (root_) root_->extractAllWidgets(pool);
        root_.reset();
      }
    }
  }
  if (pool.empty()) return usedGiven;
  if (usedGiven && !isFallback) {
    if (log) log(kResetMessage);
    joinToRoot(pool);
    restoreFrom(fallback, fallback);
    return false;
  }
  // The fallback itself leaves widgets out: keep them reachable as tabs of the root.
  joinToRoot(pool);
  return usedGiven;
}

void DockContainer::joinToRoot(std::vector<DockWidget*>& pool) {
  for (auto* w : pool) {
    if (!root_) {
      root_ = std::make_shared<DockPanel>(this);
    }
    root_->addWidget(*w);
  }
  pool.clear();
}

DockPanel* DockContainer::fullscreenPanel() const {
  for (auto* p : panels())
    if (p->fullscreen_) return p;
  return nullptr;
}

void DockContainer::startFullscreen(DockPanel& panel) {
  if (!root_ || !root_->contains(panel)) return;
  root_->startFullscreen(panel);
  update();
}

void DockContainer::endFullscreen() {
  if (root_ && root_->endFullscreen()) update();
}

void DockContainer::startDragging(DockWidget& widget) {
  dragging_ = true;
  draggingWidget_ = &widget;
  activeHotspot_ = -1;
  hotspots_.clear();
  for (auto* p : panels()) {
    if (p->isHidden()) continue;
    const DockRect& r = p->rect();
    DockRect in{r.x + 2, r.y + 26, r.w - 4, r.h - 28};
    hotspots_.push_back({{in.x, in.y, in.w, in.h / 3}, p, DockPosition::top});
    hotspots_.push_back({{in.x, in.y + in.h * 2 / 3, in.w, in.h / 3}, p, DockPosition::bottom});
    hotspots_.push_back({{in.x, in.y, in.w / 3, in.h}, p, DockPosition::left});
    hotspots_.push_back({{in.x + in.w * 2 / 3, in.y, in.w / 3, in.h}, p, DockPosition::right});
    hotspots_.push_back({r, p, DockPosition::join});
  }
}

void DockContainer::dragOver(float x, float y) {
  if (!dragging_) return;
  activeHotspot_ = -1;
  for (std::size_t i = 0; i < hotspots_.size(); ++i)
    if (hotspots_[i].rect.contains(x, y)) {
      activeHotspot_ = int(i);
      break;
    }
}

const Hotspot* DockContainer::activeHotspot() const {
  return dragging_ && activeHotspot_ >= 0 ? &hotspots_[std::size_t(activeHotspot_)] : nullptr;
}

void DockContainer::cancelDragging() {
  dragging_ = false;
  draggingWidget_ = nullptr;
  activeHotspot_ = -1;
  hotspots_.clear();
}

void DockContainer::stopDragging() {
  const Hotspot* hs = activeHotspot();
  DockWidget* widget = draggingWidget_;
  std::optional<Hotspot> target;
  if (hs) target = *hs;
  cancelDragging();
  if (!target || !widget || !widget->panel_) return;
  DockPanel* source = widget->panel_;
  if (target->panel == source) {
    // Joining its own panel, or splitting the panel it alone fills, leaves
    // the arrangement as it is.
    if (target->position == DockPosition::join || source->widgets_.size() == 1) {
      widget->activate();
      return;
    }
  }
  addWidget(*widget, target->position, target->panel, 50);
}

std::vector<DockRect> DockContainer::overlayOutlines() const {
  std::vector<DockRect> out;
  for (auto* p : panels()) {
    if (p->isHidden()) continue;
    const DockRect& r = p->rect();
    out.push_back({r.x + 2, r.y + 2, r.w - 4, r.h - 4});
  }
  return out;
}

std::vector<SplitterRef> DockContainer::splitters() const {
  std::vector<SplitterRef> out;
  for (auto* p : panels())
    for (std::size_t i = 0; i < p->subPanels_.size(); ++i) {
      const SubPanel& s = p->subPanels_[i];
      if (s.splitterHidden || p->isHidden()) continue;
      out.push_back({p, i, s.splitter, s.position == DockPosition::left || s.position == DockPosition::right});
    }
  return out;
}

void DockContainer::dragSplitter(const SplitterRef& splitter, float x, float y) {
  if (!splitter.panel || splitter.index >= splitter.panel->subPanels_.size()) return;
  const SubPanel& s = splitter.panel->subPanels_[splitter.index];
  const DockRect& r = s.rect;
  double pct = splitter.vertical ? (r.w > 0 ? (x - r.x) / r.w * 100.0 : 50.0)
                                 : (r.h > 0 ? (y - r.y) / r.h * 100.0 : 50.0);
  splitter.panel->setSplitPercentage(splitter.index, pct);
  update();
}

std::vector<DockPanel*> DockContainer::panels() const {
  std::vector<DockPanel*> out;
  if (!root_) return out;
  std::vector<DockPanel*> stack{root_.get()};
  while (!stack.empty()) {
    DockPanel* p = stack.back();
    stack.pop_back();
    out.push_back(p);
    for (auto it = p->subPanels_.rbegin(); it != p->subPanels_.rend(); ++it) stack.push_back(it->panel.get());
  }
  return out;
}

std::string DockContainer::logState() const {
  std::string out;
  if (root_) root_->logState(0, out);
  if (log) log(out);
  return out;
}

// ------------------------------------------------------------ layout text

namespace {

void appendNumber(std::string& out, const Json& v) {
  if (v.is_number_integer()) {
    out += v.dump();
    return;
  }
  double d = v.get<double>();
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  if (d == std::floor(d) && std::fabs(d) < 1e21) {
    char buf[32];
    auto end = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, 0).ptr;
    out.append(buf, end);
    if (out.size() >= 2 && out.compare(out.size() - 2, 2, "-0") == 0) out.erase(out.size() - 2, 1);
    return;
  }
  char buf[40];
  auto end = std::to_chars(buf, buf + sizeof buf, d).ptr;
  out.append(buf, end);
}

void appendValue(std::string& out, const Json& v);

void appendNode(std::string& out, const Json& node) {
  if (!node.is_object()) {
    appendValue(out, node);
    return;
  }
  out += "{\"widgets\":[";
  bool first = true;
  if (node.contains("widgets") && node["widgets"].is_array())
    for (const Json& w : node["widgets"]) {
      if (!first) out += ',';
      first = false;
      if (!w.is_object()) {
        appendValue(out, w);
        continue;
      }
      out += "{\"name\":";
      appendValue(out, w.contains("name") ? w["name"] : Json());
      out += ",\"active\":";
      appendValue(out, w.contains("active") ? w["active"] : Json(false));
      out += '}';
    }
  out += "],\"panels\":[";
  first = true;
  if (node.contains("panels") && node["panels"].is_array())
    for (const Json& p : node["panels"]) {
      if (!first) out += ',';
      first = false;
      if (!p.is_object()) {
        appendValue(out, p);
        continue;
      }
      out += "{\"panel\":";
      appendNode(out, p.contains("panel") ? p["panel"] : Json());
      out += ",\"splitPercentage\":";
      appendValue(out, p.contains("splitPercentage") ? p["splitPercentage"] : Json(50));
      out += ",\"position\":";
      appendValue(out, p.contains("position") ? p["position"] : Json());
      out += '}';
    }
  out += "]}";
}

void appendValue(std::string& out, const Json& v) {
  if (v.is_number()) {
    appendNumber(out, v);
  } else if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const Json& e : v) {
      if (!first) out += ',';
      first = false;
      appendValue(out, e);
    }
    out += ']';
  } else if (v.is_object()) {
    out += '{';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ',';
      first = false;
      appendJsonString(out, it.key());
      out += ':';
      appendValue(out, it.value());
    }
    out += '}';
  } else if (v.is_string()) {
    appendJsonString(out, v.get_ref<const std::string&>());
  } else {
    out += v.dump();
  }
}

}  // namespace

std::string layoutText(const Json& layout) {
  if (layout.is_null()) return {};
  std::string out;
  appendNode(out, layout);
  return out;
}

std::uint32_t layoutHash(std::string_view text) {
  std::uint32_t h = 0;
  std::size_t i = 0;
  auto unit = [&](std::uint32_t u) { h = h * 31u + u; };
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    std::uint32_t cp = c;
    std::size_t len = 1;
    if (c >= 0xF0 && i + 3 < text.size()) {
      cp = ((c & 0x07u) << 18) | ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 12) |
           ((static_cast<unsigned char>(text[i + 2]) & 0x3Fu) << 6) | (static_cast<unsigned char>(text[i + 3]) & 0x3Fu);
      len = 4;
    } else if (c >= 0xE0 && i + 2 < text.size()) {
      cp = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(text[i + 2]) & 0x3Fu);
      len = 3;
    } else if (c >= 0xC0 && i + 1 < text.size()) {
      cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
      len = 2;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(0xD800u + (cp >> 10));
      unit(0xDC00u + (cp & 0x3FFu));
    } else {
      unit(cp);
    }
    i += len;
  }
  return h + 0x80000000u;
}

}  // namespace q::ui::dock
