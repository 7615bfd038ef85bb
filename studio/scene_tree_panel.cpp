#include "studio/scene_tree_panel.hpp"

#include <algorithm>

#include "app/app.hpp"
#include "app/store.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "engine/engine.hpp"
#include "engine/engine_events.hpp"
#include "engine/scene/scene_graph.hpp"
#include "engine/scene/sg_item.hpp"
#include "engine/shortcuts/shortcuts.hpp"
#include "engine/undo/edit_operations.hpp"
#include "platform/model/item_repo.hpp"
#include "platform/session/client_session.hpp"
#include "studio/scene_tree_edit.hpp"
#include "studio/scene_tree_view.hpp"
#include "ui/dialog.hpp"
#include "ui/kit.hpp"

namespace q::studio {

namespace {

constexpr double kSearchDelay = 0.2;  // seconds after the last keystroke

class SceneTreePanel final : public StudioPanel {
 public:
  explicit SceneTreePanel(StudioContext& ctx)
      : ctx_(ctx), repo_(ctx.session.itemRepo()), editor_(repo_, clipboard_), clipboardDialog_("clipboard"),
        prefabDialog_("createPrefab"), prefabDone_("prefabCreated") {
    subscribe();
  }
  ~SceneTreePanel() override {
    // The expand state was stored when the engine went; the store may be
    // gone by now.
    *alive_ = false;
    ctx_.bus.offAllByOwner(this);
    ctx_.shortcuts.offOwner(this);
  }

  void engineReady(engine::Engine&) override { refreshSubNodes(); }
  void engineGone() override {
    // The repo's items go next: no row may point into them.
    storeExpandState();
    chooseScene(nullptr);
    selection_.clear();
    model_.setSubNodes({});
  }

  void draw(ImVec2 origin, ImVec2 size) override;
  void drawContent();

 private:
  enum class Action { None, Remove, Clone, Copy, Cut, Paste, AddScript };

  void subscribe();
  void chooseScene(model::PreparedItem* scene);
  void refreshSubNodes();
  void storeExpandState();
  void selectFromTree();
  void applySelection(std::vector<std::string> ids, bool fromTree);
  void run(Action a);
  void addChild(const std::string& type);
  void finish(const TreeEditResult& r);
  void drawToolbar();
  void drawMenuItems();
  void drawClipboardDialog();
  void drawPrefabDialog();
  std::vector<TreeRow> selectedRows();
  static Task<void> runClone(SceneTreePanel* self, std::shared_ptr<bool> alive, std::vector<std::string> ids);
  static Task<void> runPaste(SceneTreePanel* self, std::shared_ptr<bool> alive, std::vector<std::string> ids,
                             std::optional<std::string> text);
  static Task<void> runCreatePrefab(SceneTreePanel* self, std::shared_ptr<bool> alive, std::string blockId,
                                    std::string name, bool replace);

  StudioContext& ctx_;
  model::ItemRepo& repo_;
  ImGuiClipboard clipboard_;
  SceneTreeEditor editor_;
  SceneTreeModel model_;
  TreeSelection selection_;
  SceneTreeView view_;
  model::PreparedItem* scene_ = nullptr;
  std::string sceneId_;
  std::string searchText_, appliedSearch_;
  double searchChangedAt_ = -1;
  bool echo_ = false;  // our own sgitem:selected coming back
  Action pending_ = Action::None;
  std::string pendingAdd_;
  std::string manualText_;
  bool manualPaste_ = false;
  ui::ModalDialog clipboardDialog_;
  // "Create prefab": the node it was opened for, the form and its state.
  ui::ModalDialog prefabDialog_;
  ui::MessageBox prefabDone_;
  std::string prefabBlock_, prefabName_ = "New prefab", prefabError_;
  bool prefabReplace_ = true, prefabBusy_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

void SceneTreePanel::subscribe() {
  auto& bus = ctx_.bus;
  auto change = [this](const model::ItemRepoChange& e) {
    if (e.record && scene_) model_.applyChange(*e.record);
  };
  bus.on<model::ItemRepoBlockAdded>([change](const model::ItemRepoBlockAdded& e) { change(e); }, this);
  bus.on<model::ItemRepoBlockDeleted>(
      [this, change](const model::ItemRepoBlockDeleted& e) {
        change(e);
        if (!e.record) return;
        // Deleted nodes leave the selection.
        selection_.retain([this](const std::string& id) { return model_.findBlock(id) != nullptr; });
      },
      this);
  bus.on<model::ItemRepoBlockMoved>([change](const model::ItemRepoBlockMoved& e) { change(e); }, this);
  bus.on<engine::SgItemSelected>(
      [this](const engine::SgItemSelected& e) {
        if (!echo_) applySelection(e.blockIds, false);
      },
      this);
  bus.on("sgitem:itemNodesUpdated", [this](const EventArgs&) { refreshSubNodes(); }, this);
  bus.on("scenegraph:save", [this](const EventArgs&) { storeExpandState(); }, this);

  auto& keys = ctx_.shortcuts;
  using T = engine::ShortcutTarget;
  auto nav = [this](TreeSelection::Nav n) {
    if (selection_.navigate(model_, n)) selectFromTree();
  };
  keys.on("TreeNavigateUp", [nav] { nav(TreeSelection::Nav::Up); }, T::SceneTree, false, this);
  keys.on("TreeNavigateDown", [nav] { nav(TreeSelection::Nav::Down); }, T::SceneTree, false, this);
  keys.on("TreeNavigateExpand", [nav] { nav(TreeSelection::Nav::Expand); }, T::SceneTree, false, this);
  keys.on("TreeNavigateCollapse", [nav] { nav(TreeSelection::Nav::Collapse); }, T::SceneTree, false, this);
  for (T t : {T::SceneTree, T::RenderView}) {
    keys.on("Cut", [this] { pending_ = Action::Cut; }, t, false, this);
    keys.on("Copy", [this] { pending_ = Action::Copy; }, t, false, this);
    keys.on("Paste", [this] { pending_ = Action::Paste; }, t, false, this);
    keys.on("Clone", [this] { pending_ = Action::Clone; }, t, false, this);
    keys.on("TreeDelete", [this] { pending_ = Action::Remove; }, t, false, this);
  }
}

void SceneTreePanel::storeExpandState() {
  if (sceneId_.empty()) return;
  Json table = Json::object();
  for (const auto& [id, open] : model_.expandTable()) table[id] = open;
  auto& settings = ctx_.app.store().settings();
  settings.setScenegraphUiState(sceneId_, std::move(table));
  settings.saveModifiedScenegraphUiStatesToStorage();
}

void SceneTreePanel::chooseScene(model::PreparedItem* scene) {
  if (scene == scene_ && (!scene || scene->id == sceneId_)) return;
  storeExpandState();
  scene_ = scene;
  sceneId_ = scene ? scene->id : std::string();
  model::FieldInstance* field = scene ? scene->field("Scenegraph") : nullptr;
  editor_.setScene(scene, field);
  model_.setRoots(field ? &field->blocks : nullptr);
  std::map<std::string, bool> table;
  const Json& stored = ctx_.app.store().settings().scenegraphUiStates();
  if (scene && stored.is_object() && stored.contains(scene->id) && stored[scene->id].is_object())
    for (auto& [id, open] : stored[scene->id].items())
      if (open.is_boolean()) table[id] = open.get<bool>();
  model_.setExpandTable(std::move(table));
  refreshSubNodes();
}

void SceneTreePanel::refreshSubNodes() {
  SubNodeMap map;
  if (ctx_.engine) {
    ctx_.engine->mainSceneGraphCollection().forEachSceneGraph([&](engine::SceneGraph& g) {
      g.traverse([&](engine::SgItem& n) {
        if (n.hasSubNodes() && n.block()) map[n.block()] = &n.subNodes();
        return true;
      });
    });
  }
  model_.setSubNodes(std::move(map));
}

void SceneTreePanel::applySelection(std::vector<std::string> ids, bool fromTree) {
  selection_.set(std::move(ids));
  if (fromTree || selection_.empty()) return;
  // Open the way to what the view selected and show it.
  for (const auto& id : selection_.ids()) model_.expandAncestorsOf(id);
  if (auto at = model_.indexOf(selection_.ids().front())) view_.scrollTo(*at);
}

void SceneTreePanel::selectFromTree() {
  if (auto at = selection_.empty() ? std::nullopt : model_.indexOf(selection_.ids().front())) view_.scrollTo(*at);
  echo_ = true;
  if (ctx_.selectNodes) ctx_.selectNodes(selection_.ids());
  echo_ = false;
}

std::vector<TreeRow> SceneTreePanel::selectedRows() {
  std::vector<TreeRow> out;
  for (const auto& id : selection_.ids())
    if (auto at = model_.indexOf(id)) out.push_back(model_.rows()[*at]);
  return out;
}

void SceneTreePanel::finish(const TreeEditResult& r) {
  if (!r.error.empty() && r.manualText.empty() && ctx_.error) ctx_.error(r.error);
  if (!r.message.empty() && ctx_.message) ctx_.message(r.message);
  if (!r.manualText.empty()) {
    manualText_ = r.manualText;
    manualPaste_ = false;
    clipboardDialog_.open();
  }
  if (r.clearSelection) {
    selection_.clear();
    selectFromTree();
  } else if (!r.select.empty()) {
    for (const auto& id : r.select) model_.expandAncestorsOf(id);
    selection_.set(r.select);
    selectFromTree();
  }
}

Task<void> SceneTreePanel::runClone(SceneTreePanel* self, std::shared_ptr<bool> alive, std::vector<std::string> ids) {
  TreeEditResult r;
  try {
    r = co_await self->editor_.clone(std::move(ids));
  } catch (const std::exception& e) {
    r.error = e.what();
  }
  if (*alive) self->finish(r);
}

Task<void> SceneTreePanel::runPaste(SceneTreePanel* self, std::shared_ptr<bool> alive, std::vector<std::string> ids,
                                    std::optional<std::string> text) {
  TreeEditResult r;
  try {
    r = co_await self->editor_.paste(std::move(ids), std::move(text));
  } catch (const std::exception& e) {
    r.error = e.what();
  }
  if (!*alive) co_return;
  if (r.error == "The clipboard cannot be read.") {
    // Let the user paste the text by hand.
    self->manualText_.clear();
    self->manualPaste_ = true;
    self->clipboardDialog_.open();
    co_return;
  }
  self->finish(r);
}

Task<void> SceneTreePanel::runCreatePrefab(SceneTreePanel* self, std::shared_ptr<bool> alive, std::string blockId,
                                           std::string name, bool replace) {
  TreeEditResult r;
  std::string made;
  try {
    r = co_await self->editor_.createPrefab(self->ctx_.session.api(), std::move(blockId), std::move(name), replace,
                                            self->ctx_.itemId, &made);
  } catch (const std::exception& e) {
    r.error = e.what();
  }
  if (!*alive) co_return;
  self->prefabBusy_ = false;
  if (made.empty()) {
    self->prefabError_ = r.error;
    co_return;
  }
  // Created: a failed replacement is only logged, the item stays.
  if (!r.error.empty()) log::error(r.error);
  r.error.clear();
  r.message.clear();
  self->finish(r);
  self->prefabDone_.open("Success", "The prefab was created successfully");
}

void SceneTreePanel::drawPrefabDialog() {
  if (auto answer = prefabDone_.draw()) prefabDialog_.close();
  ui::DialogOptions o;
  o.title = "Create prefab";
  o.maxWidth = 500;
  if (!prefabDialog_.begin(o)) return;
  ui::PathScope scope("Create prefab");
  ui::TextFieldOptions name;
  name.label = "Name";
  name.error = prefabError_;
  ui::textField("name", prefabName_, name);
  ui::checkBox("replace", "Replace nodes in scene", prefabReplace_);
  bool save = prefabDialog_.takeConfirm();
  if (prefabDialog_.beginActions()) {
    if (prefabBusy_) {
      ui::spinner("working", 20);
      ImGui::SameLine();
    }
    if (ui::primaryButton("save", "Save", !prefabBusy_)) save = true;
    ImGui::SameLine();
    if (ui::button("close", "Close")) prefabDialog_.close();
  }
  prefabDialog_.end();
  if (save && !prefabBusy_ && !prefabDone_.isOpen()) {
    prefabBusy_ = true;
    prefabError_.clear();
    spawn(ctx_.bus.executor(), runCreatePrefab(this, alive_, prefabBlock_, prefabName_, prefabReplace_));
  }
}

void SceneTreePanel::run(Action a) {
  if (!scene_ || ctx_.playing) return;
  const auto ids = selection_.ids();
  switch (a) {
    case Action::None: break;
    case Action::Remove: finish(editor_.remove(ids, model_.rows())); break;
    case Action::Copy: finish(editor_.copy(ids, false)); break;
    case Action::Cut: finish(editor_.copy(ids, true)); break;
    case Action::Clone: spawn(ctx_.bus.executor(), runClone(this, alive_, ids)); break;
    case Action::Paste: spawn(ctx_.bus.executor(), runPaste(this, alive_, ids, std::nullopt)); break;
    case Action::AddScript:
      if (!ids.empty()) ctx_.bus.emit("block:addScript", ids.front());
      break;
  }
}

void SceneTreePanel::addChild(const std::string& type) {
  if (!scene_) return;
  finish(editor_.addChild(type, selectedRows()));
}

void SceneTreePanel::drawMenuItems() {
  const auto rows = selectedRows();
  const bool any = !rows.empty();
  const bool removable = any && std::all_of(rows.begin(), rows.end(), SceneTreeEditor::removable);
  if (ImGui::BeginMenu("Add item", any)) {
    for (const auto& t : editor_.templateNames())
      if (ImGui::MenuItem(t.c_str())) pendingAdd_ = t;
    ImGui::EndMenu();
  }
  if (ui::menuItem("remove", "Remove", removable)) pending_ = Action::Remove;
  if (ui::menuItem("addScript", "Add script", any)) pending_ = Action::AddScript;
  if (ui::menuItem("createPrefab", "Create prefab", rows.size() == 1 && removable)) {
    prefabBlock_ = std::string(rows[0].id());
    prefabName_ = "New prefab";
    prefabReplace_ = true;
    prefabError_.clear();
    prefabDialog_.open();
  }
  if (ui::menuItem("clone", "Clone", removable)) pending_ = Action::Clone;
  if (ui::menuItem("copy", "Copy", any)) pending_ = Action::Copy;
  if (ui::menuItem("paste", "Paste", any)) pending_ = Action::Paste;
}

void SceneTreePanel::drawToolbar() {
  const auto rows = selectedRows();
  const bool edit = !ctx_.playing && scene_ && !scene_->readOnly;
  const bool any = edit && !rows.empty();
  const bool removable = any && std::all_of(rows.begin(), rows.end(), SceneTreeEditor::removable);
  auto tip = [&](const char* text, const char* shortcut) {
    if (!ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) return;
    std::string keys = shortcut ? ctx_.shortcuts.getKeyCombo(shortcut) : std::string();
    ImGui::SetTooltip("%s%s%s", text, keys.empty() ? "" : " ", keys.c_str());
  };
  if (ui::button("add", "+ Add", {ui::ButtonKind::Flat, any})) ImGui::OpenPopup("addMenu");
  tip("Add new child node to selected node", nullptr);
  if (ImGui::BeginPopup("addMenu")) {
    for (const auto& t : editor_.templateNames())
      if (ImGui::MenuItem(t.c_str())) pendingAdd_ = t;
    ImGui::EndPopup();
  }
  ImGui::SameLine();
  if (ui::button("remove", "Remove", {ui::ButtonKind::Flat, removable})) pending_ = Action::Remove;
  tip("Remove selected node", "TreeDelete");
  ImGui::SameLine();
  if (ui::button("clone", "Clone", {ui::ButtonKind::Flat, removable})) pending_ = Action::Clone;
  tip("Duplicate selected node", "Clone");
  ImGui::SameLine();
  if (ui::button("copy", "Copy", {ui::ButtonKind::Flat, any})) pending_ = Action::Copy;
  tip("Copy selected nodes", "Copy");
  ImGui::SameLine();
  if (ui::button("paste", "Paste", {ui::ButtonKind::Flat, any})) pending_ = Action::Paste;
  tip("Paste nodes as children to selected node", "Paste");
}

void SceneTreePanel::drawClipboardDialog() {
  ui::DialogOptions o;
  o.title = "Clipboard";
  o.closeOnEscape = true;
  if (!clipboardDialog_.begin(o)) return;
  ui::PathScope scope("Clipboard");
  ui::TextAreaOptions ta;
  ta.height = 240;
  ui::textArea("text", manualText_, ta);
  if (clipboardDialog_.beginActions()) {
    if (manualPaste_ && ui::primaryButton("paste", "Paste", !manualText_.empty())) {
      clipboardDialog_.close();
      spawn(ctx_.bus.executor(), runPaste(this, alive_, selection_.ids(), manualText_));
    }
    ImGui::SameLine();
    if (ui::button("close", "Close")) clipboardDialog_.close();
  }
  clipboardDialog_.end();
}

void SceneTreePanel::draw(ImVec2 origin, ImVec2 size) {
  // Our own region at the widget's rectangle, whatever the host window is.
  ImGui::SetCursorScreenPos(origin);
  if (ImGui::BeginChild("sceneTreePanel", size, false, ImGuiWindowFlags_NoScrollbar)) drawContent();
  ImGui::EndChild();
  drawClipboardDialog();
  drawPrefabDialog();
}

void SceneTreePanel::drawContent() {
  // The scenes loaded; the edited one first chosen.
  std::vector<model::PreparedItem*> scenes;
  for (auto* it : repo_.getLoadedItems())
    if (it && it->type == "Scene") scenes.push_back(it);
  if (scene_ && std::find(scenes.begin(), scenes.end(), scene_) == scenes.end()) chooseScene(nullptr);
  if (!scene_) {
    model::PreparedItem* pick = nullptr;
    if (ctx_.engine)
      if (auto* g = ctx_.engine->mainSceneGraphCollection().editedSceneGraph())
        if (g->item() && g->item()->type == "Scene") pick = g->item();
    if (!pick && !scenes.empty()) pick = scenes.front();
    if (pick) chooseScene(pick);
  }
  if (scenes.size() > 1) {
    std::vector<ui::SelectOption> options;
    for (auto* s : scenes) options.push_back({s->id, s->name});
    std::string chosen = sceneId_;
    ImGui::TextUnformatted("Scene:");
    ImGui::SameLine();
    if (ui::select("scene", options, chosen))
      for (auto* s : scenes)
        if (s->id == chosen) chooseScene(s);
  }
  if (!scene_) {
    ui::text("noScene", "No scene selected!", true);
    return;
  }
  drawToolbar();
  ui::TextFieldOptions so;
  so.placeholder = "Search";
  so.width = -1;
  if (ui::textField("search", searchText_, so).changed) {
    // The first letter searches at once; later ones wait for a pause.
    searchChangedAt_ = appliedSearch_.empty() ? -kSearchDelay : ImGui::GetTime();
  }
  if (searchChangedAt_ >= -kSearchDelay && ImGui::GetTime() - searchChangedAt_ >= kSearchDelay) {
    appliedSearch_ = searchText_;
    searchChangedAt_ = -10;
    model_.setSearch(appliedSearch_);
  }
  TreeViewHooks hooks;
  hooks.allowEdit = !ctx_.playing && !scene_->readOnly;
  hooks.selectionChanged = [this] { selectFromTree(); };
  hooks.doubleClick = [this](const std::string& id) { ctx_.bus.emit("sgitem:doubleClick", id); };
  hooks.dropOnNode = [this](const std::string& json, const TreeRow& target) {
    auto parsed = parseJson(json);
    if (!parsed || !parsed->is_array()) return;
    engine::undo::TreeItemDrop drop;
    for (const auto& e : *parsed) drop.items.push_back(engine::undo::DroppedItem::fromJson(e));
    drop.targetId = target.block->id;
    if (target.sub) drop.subNodeId = target.sub->id;
    ctx_.bus.emit(std::move(drop));
  };
  hooks.dropOnDivider = [this](const std::string& json, const std::string& parent, std::size_t index) {
    auto parsed = parseJson(json);
    if (!parsed || !parsed->is_array()) return;
    engine::undo::TreeItemDividerDrop drop;
    for (const auto& e : *parsed)
      if (e.is_object() && e.value("elementType", "") == "ScenegraphNode") drop.nodeIds.push_back(e.value("id", ""));
    if (drop.nodeIds.empty()) {
      if (ctx_.error) ctx_.error("Only scene nodes can be placed between nodes.");
      return;
    }
    drop.parentId = parent;
    drop.index = index;
    ctx_.bus.emitSync(std::move(drop));
  };
  hooks.contextMenu = [this](const TreeRow&) { drawMenuItems(); };
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  view_.draw(model_, selection_, avail, hooks);
  if (view_.focused() && ctx_.claimKeyboardScope) ctx_.claimKeyboardScope(engine::ShortcutTarget::SceneTree);
  // Actions run after drawing: they change the rows.
  if (!pendingAdd_.empty()) {
    std::string t = std::move(pendingAdd_);
    pendingAdd_.clear();
    addChild(t);
  }
  if (pending_ != Action::None) {
    Action a = pending_;
    pending_ = Action::None;
    run(a);
  }
}

}  // namespace

std::unique_ptr<StudioPanel> makeSceneTreePanel(StudioContext& ctx) { return std::make_unique<SceneTreePanel>(ctx); }

}  // namespace q::studio
