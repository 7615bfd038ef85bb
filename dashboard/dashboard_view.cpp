#include "dashboard/dashboard_view.hpp"

#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/app_events.hpp"
#include "core/asset_table.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "dashboard/create_asset.hpp"
#include "dashboard/dashboard_model.hpp"
#include "dashboard/filebrowser_store.hpp"
#include "platform/api_client.hpp"
#include "platform/event_bus.hpp"
#include "ui/dialog.hpp"
#include "ui/kit.hpp"
#include "ui/texture_cache.hpp"

namespace q::dashboard {

namespace {

Task<void> fetchPreview(PreviewCache* previews, ItemCard card, Pending<std::string> out) {
  try {
    std::string bytes = co_await previews->get(card);
    out.resolve(std::move(bytes));
  } catch (...) {
    out.reject(std::current_exception());
  }
}

struct DropTarget {
  ImVec2 min, max;
  std::string folderId;
};

const char* kEnvironments[][2] = {{"prod", "Production"}, {"dev", "Development"}, {"local", "Local"}};

std::string noHostsText(const std::string& id, const std::string& file) {
  std::string name = id;
  for (const auto& e : kEnvironments) {
    if (id == e[0]) name = e[1];
  }
  return "The environment " + name + " (" + id + ") has no hosts configured, so the studio stays on the current one. "
         "Add its apiHost to " + file + " and restart.";
}

}  // namespace

struct DashboardView::Impl {
  std::function<void()> onAbout;
  App& app;
  ui::TextureCache* textures;
  ApiClient& api;
  DefaultGroupStore defaultGroup;
  FilebrowserStore browser;
  PreviewCache previews;
  FolderDialogs dialogs;
  ClickTracker clicks;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  DashboardContext context;
  bool contextKnown = false;
  std::vector<ContextEntry> tabs;
  bool showAll = false;
  float lastContentHeight = 0;
  std::string updateError;

  // Dialog frames.
  ui::ModalDialog folderDialog{"FolderDialog"};
  ui::ModalDialog devTools{"DevTools"};
  ui::ModalDialog createGameFrame{"CreateGame"};
  CreateGameDialog createGame;
  ui::ModalDialog createAssetFrame{"CreateAsset"};
  CreateAssetDialog createAsset;
  LocalFilePicker picker;
  bool pickerOpen = false;
  std::string pickerPath;
  std::optional<CreateAssetDialog::Step> shownAssetStep;
  bool devToolsButton = false;
  std::string devProjectId;
  std::string devEnvironment;
  // Why the last switch did not happen ("" when it did or none was tried).
  std::string devEnvironmentError;

  // Drag by hand: a press on a card that moves far enough starts it.
  struct Press {
    std::string type, id, name;
    ImVec2 at;
  };
  std::optional<Press> press;
  std::string dragName;
  std::vector<DropTarget> dropTargets;
  std::string menuFor;  // the card whose context menu is open
  bool focusFolderDialog = false;  // its name field takes the keys when it opens
  std::optional<CreateGameDialog::Step> shownCreateStep;

  Impl(App& a, ui::TextureCache* t)
      : app(a),
        textures(t),
        api(a.store().apiClient()),
        defaultGroup(a.options().dataDir),
        browser(api),
        previews(api),
        dialogs(api, a.clock(), &a.store()),
        clicks(a.clock()),
        createGame(api, a.clock(), a.config().value("emptyGameTemplateId"), a.config().value("towerblocksStarterId"),
                   a.config().value("beeStarterGameId")),
        createAsset(api, a.clock(), &a.store()),
        picker(createAsset.acceptedExtensions()) {
    // The browser follows when it shows the assets folder or the type's folder.
    createAsset.onUpdateFolder = [this](const std::string& assets, const std::string& typeFolder) {
      const std::string shown = browser.currentFolder.value_or("");
      if (shown == assets || shown == typeFolder || (browser.mainFolder && *browser.mainFolder == assets)) refresh();
    };
    // Files dropped on the window go to the dialog while it asks for files.
    app.eventBus().on<WindowFilesDropped>([this](const WindowFilesDropped& e) {
      if (createAsset.isOpen() && createAsset.step == CreateAssetDialog::Step::ChooseFiles) {
        pickerOpen = false;
        createAsset.choosePaths(e.paths);
        afterFilesChosen();
      }
    }, this);
    app.loop().spawn(app.themes().apply("quillora", app.eventBus()));
    if (textures) {
      for (const auto& p : createGame.presets) {
        if (auto png = AssetTable::embedded().find("/images/game-presets/" + p.id + ".png")) {
          textures->submit("preset:" + p.id, png->data);
        }
      }
    }
    loadTabs();
    // The local service came back in this process: what failed loads again.
    app.eventBus().on<LocalServiceTakenOver>([this](const LocalServiceTakenOver&) {
      updateError.clear();
      refresh();
    }, this);
  }
  ~Impl() {
    *alive = false;
    app.eventBus().offAllByOwner(this);
  }

  // ---- async work

  void loadTabs() {
    auto keep = alive;
    auto out = std::make_shared<std::vector<ContextEntry>>();
    q::spawn(app.loop().executor(), collectTabs(&api, app.store().activeClient(), out),
             [this, keep, out](std::exception_ptr e) {
               if (e) {
                 log::warn("[Dashboard] Workspaces could not be read: " + describeException(e));
               } else if (*keep) {
                 tabs = *out;
               }
             });
  }

  static Task<void> collectTabs(ApiClient* api, std::optional<std::string> client,
                                std::shared_ptr<std::vector<ContextEntry>> out) {
    *out = co_await loadContextList(*api, client);
  }

  void refresh() {
    auto keep = alive;
    q::spawn(app.loop().executor(), browser.update(context), [this, keep](std::exception_ptr e) {
      if (!e || !*keep) return;
      updateError = describeException(e);
      log::error("[Dashboard] " + updateError);
      app.store().setError(updateError);
    });
  }

  void runDialog() {
    auto keep = alive;
    auto changed = std::make_shared<bool>(false);
    q::spawn(app.loop().executor(), submitDialog(&dialogs, browser.currentFolder, changed),
             [this, keep, changed](std::exception_ptr) {
               if (*keep && *changed) refresh();
             });
  }

  static Task<void> submitDialog(FolderDialogs* dialogs, std::optional<std::string> current,
                                 std::shared_ptr<bool> changed) {
    *changed = co_await dialogs->submit(current);
  }

  void dropInto(const std::string& folderId) {
    if (!browser.dragInProgress) return;
    std::vector<std::string> ids = browser.dragInProgress->ids;
    browser.endDrag();
    auto keep = alive;
    auto allMoved = std::make_shared<bool>(true);
    q::spawn(app.loop().executor(), dropTask(&browser, ids, folderId, context, allMoved),
             [this, keep, allMoved](std::exception_ptr e) {
               if (!*keep) return;
               if (e) {
                 app.store().setError(describeException(e));
                 refresh();
               } else if (!*allMoved) {
                 log::warn(kNotAllMoved);
                 app.store().setError(kNotAllMoved);
               }
             });
  }

  static Task<void> dropTask(FilebrowserStore* browser, std::vector<std::string> ids, std::string folderId,
                             DashboardContext ctx, std::shared_ptr<bool> allMoved) {
    *allMoved = co_await browser->drop(std::move(ids), std::move(folderId), std::move(ctx));
  }

  void openFolderDialog() {
    folderDialog.open();
    focusFolderDialog = true;
  }

  // ---- navigation

  void syncContext() {
    std::optional<std::string> stored = defaultGroup.get();
    DashboardContext next = contextFromQuery(app.router().current().query, stored);
    if (contextKnown && next == context) return;
    const bool workspaceChanged = !contextKnown || next.type != context.type || next.groupID != context.groupID;
    context = next;
    contextKnown = true;
    browser.clearSelection();
    if (workspaceChanged) showAll = false;
    updateError.clear();
    refresh();
  }

  void replaceQuery(const Query& query) { app.router().replace(Router::pathFor("UserDashboard", {}, query)); }
  void pushQuery(const Query& query) { app.router().push(Router::pathFor("UserDashboard", {}, query)); }
  void openStudio(const std::string& itemId) { app.router().push(Router::pathFor("StudioView", {{"id", itemId}})); }

  // ---- drawing

  void drawToolbar(ImVec2 origin, float width, ImTextureID logo) {
    const float h = 56;
    ui::appToolbar(origin, width, logo, h);

    const ImGuiIO& io = ImGui::GetIO();
    // The developer tools show while Ctrl and Shift are held together.
    devToolsButton = io.KeyCtrl && io.KeyShift && ImGui::IsWindowFocused(ImGuiFocusedFlags_RootAndChildWindows);
    float right = origin.x + width - 20 - ui::buttonWidth("Logout");
    const float by = origin.y + (h - ImGui::GetFrameHeight()) / 2;
    ImGui::SetCursorScreenPos(ImVec2(right, by));
    if (ui::button("logout", "Logout", {ui::ButtonKind::Ghost})) {
      q::spawn(app.loop().executor(), app.store().logout(), [](std::exception_ptr) {});
    }
    if (onAbout) {
      right -= 12 + ui::buttonWidth("About");
      ImGui::SetCursorScreenPos(ImVec2(right, by));
      if (ui::button("about", "About", {ui::ButtonKind::Ghost})) onAbout();
    }
    if (devToolsButton) {
      right -= 12 + ui::buttonWidth("DevTools");
      ImGui::SetCursorScreenPos(ImVec2(right, by));
      if (ui::button("devtools", "DevTools")) {
        devProjectId.clear();
        devEnvironment = app.store().activeEnvironment();
        devEnvironmentError.clear();
        devTools.open();
      }
    }
  }

  void drawTabs() {
    ui::PathScope scope("Tabs");
    if (tabs.size() < 2) return;
    for (std::size_t i = 0; i < tabs.size(); ++i) {
      const ContextEntry& tab = tabs[i];
      const bool active = tab.type == context.type && (tab.type == "user" || tab.groupID == context.groupID);
      if (i) ImGui::SameLine(0, 8);
      ui::ButtonOptions o;
      o.kind = active ? ui::ButtonKind::Primary : ui::ButtonKind::Ghost;
      if (ui::button(tab.groupID.value_or("user"), tab.name.empty() ? "Workspace" : tab.name, o) && !active) {
        replaceQuery(queryForTab(app.router().current().query, tab));
      }
    }
    ImGui::Dummy(ImVec2(0, 8));
  }

  std::string contextName() const {
    for (const auto& t : tabs) {
      if (t.type == context.type && (t.type == "user" || t.groupID == context.groupID)) return t.name;
    }
    if (context.type == "user") {
      const Json& me = app.store().me();
      if (me.is_object() && me.contains("name") && me["name"].is_string()) return me["name"].get<std::string>();
    }
    return {};
  }

  void drawHeading() {
    ui::PathScope scope("Heading");
    std::string name = contextName();
    if (!name.empty()) ui::text("context", name, true);
    ui::heading("title", "Dashboard", 1.3f);
    ImGui::SameLine(0, 24);
    const bool isDefault = isDefaultContext(context, defaultGroup.get());
    ui::ButtonOptions o;
    o.enabled = !isDefault;
    if (ui::button("markDefault", isDefault ? "Current Default" : "Mark as Default", o)) {
      defaultGroup.markDefault(context);
    }
    ImGui::Dummy(ImVec2(0, 6));
  }

  void drawToggle() {
    ui::PathScope scope("Toggle");
    for (const char* view : {"games", "assets"}) {
      const bool active = context.view == view;
      if (std::string(view) == "assets") ImGui::SameLine(0, 0);
      ui::ButtonOptions o;
      o.kind = active ? ui::ButtonKind::Primary : ui::ButtonKind::Flat;
      o.width = 110;
      if (ui::button(view, std::string(view) == "games" ? "Games" : "Assets", o) && !active) {
        replaceQuery(queryForView(app.router().current().query, view));
      }
    }
  }

  void drawBrowserToolbar() {
    ui::PathScope scope("Browser");
    ui::heading("title", "My Projects");
    const bool loading = browser.isLoading;
    ImGui::SameLine(0, 24);
    ui::ButtonOptions o;
    o.enabled = !loading;
    if (ui::button("newFolder", "New Folder", o)) {
      dialogs.openCreateFolder(browser.currentFolder);
      openFolderDialog();
    }
    ImGui::SameLine(0, 8);
    o.kind = ui::ButtonKind::Primary;
    const bool games = context.view == "games";
    if (ui::button(games ? "newGame" : "newAsset", games ? "New Game" : "New Asset", o)) {
      if (games) {
        createGame.open(browser.currentFolder);
        createGameFrame.open();
      } else {
        openCreateAsset();
      }
    }
  }

  void drawBreadcrumbs() {
    if (browser.breadcrumbs.size() < 2) return;
    std::vector<std::string> labels;
    for (const auto& b : browser.breadcrumbs) labels.push_back(b.name);
    auto clicked = ui::breadcrumbs("Breadcrumbs", labels, [this](std::size_t i) {
      if (!browser.canDropOnBreadcrumb(i)) return;
      ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
      dropTargets.push_back({a, b, browser.breadcrumbs[i].id});
      if (ImGui::IsMouseHoveringRect(a, b)) {
        ImGui::GetWindowDrawList()->AddRect(a, b, ui::primaryColor(), 4, 0, 2);
      }
    });
    if (clicked && !browser.dragInProgress) {
      const Breadcrumb& b = browser.breadcrumbs[*clicked];
      Query q = app.router().current().query;
      if (b.isRoot) {
        q.erase("folder");
      } else {
        q["folder"] = b.id;
      }
      pushQuery(q);
    }
  }

  void cardPressed(const std::string& type, const std::string& id, const std::string& name, const ui::CardEvents& ev,
                   bool& anyCard) {
    anyCard = true;
    if (clicks.click(id)) {
      if (type == "folders") {
        replaceQuery(queryForFolder(app.router().current().query, id));
      } else {
        for (const auto& c : browser.items) {
          if (c.folderId == id) openStudio(c.id);
        }
      }
      return;
    }
    SelectMode mode = ev.shift ? SelectMode::Shift : ev.ctrl ? SelectMode::Ctrl : SelectMode::Normal;
    browser.select(type, id, mode);
    press = Press{type, id, name, ImGui::GetIO().MousePos};
  }

  // The card's context menu, opened by a right click on it.
  void cardMenu(const std::string& type, const std::string& folderId, const std::string& name,
                const std::string& itemId, const ui::CardEvents& ev, bool& anyCard) {
    const std::string popup = "menu-" + folderId;
    if (ev.rightClicked) {
      anyCard = true;
      ImGui::OpenPopup(popup.c_str());
    }
    if (!ImGui::BeginPopup(popup.c_str())) return;
    drawCardMenuItems(type, folderId, name, itemId);
    ImGui::EndPopup();
  }

  // Its own function so the id scope closes before the popup ends.
  void drawCardMenuItems(const std::string& type, const std::string& folderId, const std::string& name,
                         const std::string& itemId) {
    ui::PathScope scope("Menu");
    const std::string kind = type == "folders" ? "folder" : (context.view == "games" ? "game" : "asset");
    if (type == "items") {
      if (ui::menuItem("continue", "Continue Editing")) openStudio(itemId);
      ui::menuSeparator();
    }
    if (ui::menuItem("rename", "Rename")) {
      dialogs.openRename(folderId, kind, name);
      openFolderDialog();
    }
    if (ui::menuItem("duplicate", "Duplicate")) {
      dialogs.openDuplicate(folderId, kind, name);
      openFolderDialog();
    }
    ui::menuSeparator();
    if (ui::menuItem("delete", "Delete")) {
      dialogs.openDelete(folderId, kind, name);
      openFolderDialog();
    }
  }

  void drawCards(bool& anyCard) {
    // Calendar dates need the wall clock, not the loop's monotonic one.
    const double nowMs = std::chrono::duration<double, std::milli>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    if (!browser.folders.empty()) {
      ui::PathScope scope("Folders");
      ui::CardGrid grid("grid", 220, 16);
      for (const auto& f : browser.folders) {
        float w = grid.next();
        ui::Card c;
        c.id = f.id;
        c.title = f.name;
        c.icon = "folder";
        c.selected = browser.isSelected("folders", f.id);
        c.dimmed = browser.isDragged(f.id);
        c.dropTarget = browser.canDropOnFolder(f.id);
        ui::CardEvents ev = ui::card(c, w);
        if (c.dropTarget) dropTargets.push_back({ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), f.id});
        if (ev.clicked) cardPressed("folders", f.id, f.name, ev, anyCard);
        cardMenu("folders", f.id, f.name, "", ev, anyCard);
      }
    }
    if (!browser.items.empty()) {
      if (!browser.folders.empty()) ImGui::Dummy(ImVec2(0, 12));
      ui::PathScope scope("Items");
      ui::CardGrid grid("grid", 220, 16);
      for (const auto& item : browser.items) {
        float w = grid.next();
        ui::Card c;
        c.id = item.folderId;
        c.title = item.name;
        c.subtitle = formatUpdateTime(item.updatedAt, nowMs);
        // 0 is what a service that does not know the size answers.
        if (item.totalSize > 0) c.subtitle += "  \xc2\xb7  " + formatSize(item.totalSize);
        c.actionLabel = "Open";
        c.selected = browser.isSelected("items", item.folderId);
        c.dimmed = browser.isDragged(item.folderId);
        if (textures && item.hasPreview()) {
          const std::string key = "preview:" + item.id + ":" + item.updatedAt;
          if (!textures->known(key)) {
            Pending<std::string> bytes;
            q::spawn(app.loop().executor(), fetchPreview(&previews, item, bytes));
            textures->request(key, bytes, app.loop().executor());
          }
          const auto& entry = textures->use(key);
          c.loading = entry.state == ui::TextureCache::State::Loading;
          if (entry.state == ui::TextureCache::State::Ready) {
            c.image = textures->imguiTexture(key);
            if (entry.height > 0) c.imageAspect = static_cast<float>(entry.width) / entry.height;
          }
        }
        ui::CardEvents ev = ui::card(c, w);
        if (ev.actionClicked) {
          anyCard = true;
          openStudio(item.id);
        } else if (ev.clicked) {
          cardPressed("items", item.folderId, item.name, ev, anyCard);
        }
        cardMenu("items", item.folderId, item.name, item.id, ev, anyCard);
      }
    }
  }

  void drawContent(float areaHeight) {
    bool anyCard = false;
    dropTargets.clear();
    const bool overflow = !showAll && lastContentHeight > areaHeight;
    const float height = showAll ? 0.0f : std::min(areaHeight, std::max(lastContentHeight, 120.0f));
    ImGui::BeginChild("##browser", ImVec2(0, height), false,
                      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoBackground);
    const float top = ImGui::GetCursorPosY();
    const bool loading = browser.isLoading;
    if (loading) ImGui::PushStyleVar(ImGuiStyleVar_Alpha, 0.45f);
    {
      ui::PathScope scope("Content");
      const std::string viewName = context.view == "games" ? "Games" : "Assets";
      if (!browser.hasContent()) {
        ImGui::Dummy(ImVec2(0, 24));
        if (loading) {
          ui::text("empty", "Loading " + viewName + "...", true);
        } else if (browser.currentFolder != browser.mainFolder) {
          ui::text("empty", "This folder is empty.", true);
        } else {
          ui::text("empty", "You don't have any " + context.view + " yet.", true);
        }
      } else {
        if (loading) ImGui::BeginDisabled();
        drawCards(anyCard);
        if (loading) ImGui::EndDisabled();
      }
    }
    if (loading) ImGui::PopStyleVar();
    lastContentHeight = ImGui::GetCursorPosY() - top + 8;
    ImGui::EndChild();

    if (overflow) {
      // A fade over the cut-off cards, and the way to see them all.
      ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
      ImU32 bg = ImGui::GetColorU32(ImGuiCol_WindowBg);
      ImU32 clear = ImGui::GetColorU32(ImGuiCol_WindowBg, 0.0f);
      ImGui::GetWindowDrawList()->AddRectFilledMultiColor(ImVec2(a.x, b.y - 80), b, clear, clear, bg, bg);
      ImGui::SetCursorScreenPos(ImVec2((a.x + b.x) / 2 - ui::buttonWidth("Show All") / 2, b.y + 8));
      if (ui::button("showAll", "Show All")) showAll = true;
    }
    if (loading) {
      ImVec2 a = ImGui::GetItemRectMin();
      ImGui::SetCursorScreenPos(ImVec2(a.x, a.y - 10));
      ui::progressBar("loading", -1.0f, -1, 4);
    }

    handleDrag(anyCard);
  }

  void handleDrag(bool anyCard) {
    const ImGuiIO& io = ImGui::GetIO();
    if (press && !browser.dragInProgress && ImGui::IsMouseDown(ImGuiMouseButton_Left)) {
      ImVec2 d(io.MousePos.x - press->at.x, io.MousePos.y - press->at.y);
      if (d.x * d.x + d.y * d.y > 36) {
        const DragState& drag = browser.startDrag(press->type, press->id);
        dragName = dragLabel(drag.type, context.view, drag.ids, press->name);
      }
    }
    if (browser.dragInProgress) {
      // The drag image hangs 10 pixels left of and above the pointer.
      ImDrawList* fg = ImGui::GetForegroundDrawList();
      ImVec2 ts = ImGui::CalcTextSize(dragName.c_str());
      ImVec2 p(io.MousePos.x - 10 - ts.x - 16, io.MousePos.y - 10 - ts.y - 8);
      fg->AddRectFilled(p, ImVec2(p.x + ts.x + 16, p.y + ts.y + 8), ui::primaryColor(0.9f), 6);
      fg->AddText(ImVec2(p.x + 8, p.y + 4), IM_COL32(20, 20, 20, 255), dragName.c_str());
      if (!ImGui::IsMouseDown(ImGuiMouseButton_Left)) {
        std::string target;
        for (const auto& t : dropTargets) {
          if (ImGui::IsMouseHoveringRect(t.min, t.max, false)) target = t.folderId;
        }
        if (target.empty()) {
          browser.endDrag();
        } else {
          dropInto(target);
        }
        press.reset();
      }
    } else if (!ImGui::IsMouseDown(ImGuiMouseButton_Left)) {
      press.reset();
    }
    // A click beside the cards clears the selection.
    if (ImGui::IsMouseClicked(ImGuiMouseButton_Left) && !anyCard && !ImGui::IsAnyItemHovered() &&
        !ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId)) {
      browser.clearSelection();
    }
  }

  void drawFolderDialog() {
    FolderDialog& d = dialogs.dialog;
    if (!d.open() && folderDialog.isOpen()) folderDialog.close();
    if (!folderDialog.isOpen()) return;
    ui::DialogOptions o;
    o.title = d.title();
    o.width = 500;
    o.showActions = !(d.kind == DialogKind::Duplicate && d.busy);
    if (folderDialog.begin(o)) {
      if (d.kind == DialogKind::Delete) {
        ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 460);
        ImGui::TextUnformatted(("Are you sure you want to delete the " + d.type + " ").c_str());
        ImGui::SameLine(0, 0);
        ImGui::PushFont(ui::kit().fonts.bold ? ui::kit().fonts.bold : ImGui::GetFont());
        ImGui::TextUnformatted(d.oldName.c_str());
        ImGui::PopFont();
        ImGui::SameLine(0, 0);
        ImGui::TextUnformatted("? This action can't be undone.");
        ImGui::PopTextWrapPos();
      } else if (d.kind == DialogKind::Duplicate && d.busy) {
        ui::text("progressText", "Duplication in progress...");
        ui::progressBar("progress", static_cast<float>(d.progress.value_or(0.0)), -1, 8);
      } else {
        ui::TextFieldOptions f;
        f.label = d.kind == DialogKind::Duplicate ? "New Name" : "Name";
        f.readOnly = d.busy;
        f.focus = focusFolderDialog;
        f.selectAll = focusFolderDialog;
        focusFolderDialog = false;
        if (auto error = d.nameError()) f.error = *error;
        ui::textField("name", d.name, f);
      }
      if (!d.error.empty()) ui::errorText("error", d.error);
      if (folderDialog.beginActions()) {
        std::string action = d.kind == DialogKind::Delete ? (d.busy ? "Deleting" : "Delete")
                                                          : (d.busy && d.kind == DialogKind::Rename ? "Saving" : "Save");
        auto clicked = ui::actionRow({{"close", "Close", ui::ButtonKind::Flat, !d.busy},
                                      {"submit", action,
                                       d.kind == DialogKind::Delete ? ui::ButtonKind::Danger : ui::ButtonKind::Primary,
                                       d.canSubmit()}});
        if (clicked == 0u) dialogs.close();
        if (clicked == 1u) runDialog();
      }
      folderDialog.end();
    }
    if (folderDialog.takeConfirm() && d.canSubmit()) runDialog();
  }

  void drawDevTools() {
    if (!devTools.isOpen()) return;
    ui::DialogOptions o;
    o.title = "Developer Tools";
    o.closeOnEscape = true;
    o.showActions = true;
    if (devTools.begin(o)) {
      ui::TextFieldOptions f;
      f.label = "Project ID to Open";
      ui::FieldResult r = ui::textField("projectId", devProjectId, f);
      ImGui::SameLine();
      bool open = ui::button("open", "Open", {ui::ButtonKind::Primary, !devProjectId.empty()}) ||
                  (r.submitted && !devProjectId.empty());
      std::vector<ui::SelectOption> envs;
      for (const auto& e : kEnvironments) envs.push_back({e[0], e[1], ""});
      ui::SelectOptions so;
      so.label = "Environment";
      if (ui::select("environment", envs, devEnvironment, so)) devEnvironmentError.clear();
      ImGui::SameLine();
      const bool doSwitch = ui::button("switch", "Switch");
      if (!devEnvironmentError.empty()) ui::errorText("environmentError", devEnvironmentError);
      if (devTools.beginActions()) {
        if (ui::actionRow({{"close", "Close"}}) == 0u) devTools.close();
      }
      devTools.end();
      if (open) {
        devTools.close();
        app.router().push("/" + devProjectId);
      } else if (doSwitch) {
        bool known = false;
        for (const auto& e : kEnvironments) known = known || devEnvironment == e[0];
        if (!known) {
          log::warn("Environment not found: " + devEnvironment);
        } else if (!app.store().environmentHasHosts(devEnvironment)) {
          // Switching would leave every request without an address.
          devEnvironmentError = noHostsText(devEnvironment, app.store().environmentsFile().string());
          log::warn(devEnvironmentError);
        } else {
          devTools.close();
          q::spawn(app.loop().executor(), app.store().setEnvironment(devEnvironment, true, true),
                   [](std::exception_ptr e) {
                     if (e) log::error("Switching the environment failed: " + describeException(e));
                   });
          app.router().push("/");
          contextKnown = false;
          loadTabs();
        }
      }
    }
  }

  void runCreateGame() {
    auto keep = alive;
    auto made = std::make_shared<bool>(false);
    q::spawn(app.loop().executor(), createGameTask(&createGame, made), [this, keep, made](std::exception_ptr) {
      if (*keep && *made) refresh();
    });
  }

  static Task<void> createGameTask(CreateGameDialog* dialog, std::shared_ptr<bool> made) {
    *made = co_await dialog->create();
  }

  void drawCreateGame() {
    if (!createGame.isOpen() && createGameFrame.isOpen()) createGameFrame.close();
    if (!createGameFrame.isOpen()) {
      shownCreateStep.reset();
      return;
    }
    using Step = CreateGameDialog::Step;
    ui::DialogOptions o;
    o.title = "Create Game";
    o.width = 500;
    if (createGameFrame.begin(o)) {
      switch (createGame.step) {
        case Step::Select: {
          ui::PathScope presetsScope("Presets");
          const float w = (500 - 2 * 24 - 2 * 12) / 3.0f;
          for (std::size_t i = 0; i < createGame.presets.size(); ++i) {
            const GamePreset& p = createGame.presets[i];
            if (i) ImGui::SameLine(0, 12);
            ui::Card c;
            c.id = p.id;
            c.title = p.name;
            c.subtitle = createGame.presetUsable(p) ? "" : "not available here";
            c.selected = createGame.preset == p.id;
            c.dimmed = !createGame.presetUsable(p);
            if (textures) {
              c.image = textures->imguiTexture("preset:" + p.id);
              const auto& entry = textures->use("preset:" + p.id);
              if (entry.height > 0) c.imageAspect = static_cast<float>(entry.width) / entry.height;
            }
            ImGui::BeginGroup();
            ui::CardEvents ev = ui::card(c, w);
            ImGui::EndGroup();
            if (ev.clicked && createGame.presetUsable(p)) createGame.preset = p.id;
          }
          break;
        }
        case Step::Name: {
          ui::TextFieldOptions f;
          f.label = "Name";
          f.focus = shownCreateStep != createGame.step;
          if (auto e = createGame.nameError()) f.error = *e;
          ui::FieldResult r = ui::textField("name", createGame.name, f);
          if (r.changed) createGame.notUnique.clear();
          break;
        }
        case Step::Processing:
          ui::text("processing", "Creating game...");
          ui::progressBar("progress", -1.0f, -1, 6);
          break;
        case Step::Success:
          ui::text("success", "Game created.");
          break;
        case Step::Error:
          ui::errorText("error", "An error occured during project creation.");
          break;
      }
      shownCreateStep = createGame.step;
      if (createGameFrame.beginActions()) {
        std::vector<ui::ActionButton> buttons{{"close", "Close", ui::ButtonKind::Flat, createGame.step != Step::Processing}};
        if (createGame.step == Step::Select) {
          buttons.push_back({"select", "Select", ui::ButtonKind::Primary, !createGame.preset.empty()});
        } else if (createGame.step == Step::Name) {
          buttons.push_back({"create", "Create", ui::ButtonKind::Primary, !createGame.nameError()});
        }
        auto clicked = ui::actionRow(buttons);
        if (clicked == 0u) createGame.close();
        if (clicked == 1u && createGame.step == Step::Select) createGame.next();
        else if (clicked == 1u && createGame.step == Step::Name) runCreateGame();
      }
      createGameFrame.end();
    }
    if (createGameFrame.takeConfirm()) {
      if (createGame.step == Step::Name && !createGame.nameError()) runCreateGame();
    }
  }

  // ---- create asset

  void openCreateAsset() {
    createAsset.open(context);
    pickerOpen = false;
    picker.clearSelection();
    createAssetFrame.open();
    shownAssetStep.reset();
  }

  void afterFilesChosen() {
    if (createAsset.step != CreateAssetDialog::Step::SetName) return;
    q::spawn(app.loop().executor(), createAsset.loadAccount(), [](std::exception_ptr e) {
      if (e) log::warn("[Dashboard] The account could not be read: " + describeException(e));
    });
  }

  void runCreateAsset() {
    if (!createAsset.canSubmit()) return;
    q::spawn(app.loop().executor(), createAssetTask(&createAsset), [](std::exception_ptr e) {
      if (e) log::error("[Dashboard] Creating the asset failed: " + describeException(e));
    });
  }

  static Task<void> createAssetTask(CreateAssetDialog* dialog) { co_await dialog->submit(); }

  void drawFilePicker() {
    ui::PathScope scope("Picker");
    if (pickerPath != picker.dir().string() && !ImGui::IsAnyItemActive()) pickerPath = picker.dir().string();
    ui::TextFieldOptions f;
    f.label = "Folder or file";
    f.width = 380;
    ui::FieldResult r = ui::textField("path", pickerPath, f);
    if (r.submitted) picker.goTo(pickerPath);
    ImGui::SameLine();
    if (ui::button("up", "Up")) picker.up();
    if (!picker.error().empty()) ui::errorText("pickerError", picker.error());
    ImGui::BeginChild("##entries", ImVec2(0, 200), true);
    std::string activated;
    for (const auto& e : picker.entries()) {
      std::string label = e.folder ? e.name + "/" : e.name + "  (" + formatSize(e.size) + ")";
      label += "##" + e.name;
      if (ImGui::Selectable(label.c_str(), !e.folder && picker.selected(e.name))) activated = e.name;
    }
    ImGui::EndChild();
    if (!activated.empty()) picker.activate(activated);
    const auto chosen = picker.selection();
    ui::text("chosenCount", std::to_string(chosen.size()) + " file(s) chosen", true);
    ImGui::SameLine();
    if (ui::button("useFiles", "Use chosen files", {ui::ButtonKind::Primary, !chosen.empty()})) {
      pickerOpen = false;
      createAsset.choosePaths(chosen);
      picker.clearSelection();
      afterFilesChosen();
    }
  }

  void drawCreateAsset() {
    if (!createAsset.isOpen() && createAssetFrame.isOpen()) createAssetFrame.close();
    if (!createAssetFrame.isOpen()) {
      if (createAsset.isOpen()) createAsset.close();
      return;
    }
    using Step = CreateAssetDialog::Step;
    ui::DialogOptions o;
    o.title = "Create Asset";
    o.width = 500;
    o.showActions = false;
    if (createAssetFrame.begin(o)) {
      const ImVec2 pos = ImGui::GetWindowPos(), size = ImGui::GetWindowSize();
      ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 452);
      // The step drawn this frame: a step entered during it takes the focus next frame.
      const Step drawnStep = createAsset.step;
      switch (createAsset.step) {
        case Step::ChooseFiles: {
          ui::text("intro", createAsset.introText());
          ImGui::Dummy(ImVec2(0, 6));
          // The drop area: files dropped on the window land here.
          const ImVec2 a = ImGui::GetCursorScreenPos();
          const ImVec2 b(a.x + 452, a.y + 70);
          ImGui::GetWindowDrawList()->AddRect(a, b, ui::primaryColor(), 6, 0, 2);
          const ImVec2 hint = ImGui::CalcTextSize("Drop files here to upload them.");
          ImGui::SetCursorScreenPos(ImVec2(a.x + (452 - hint.x) / 2, a.y + (70 - hint.y) / 2));
          ui::text("dropHint", "Drop files here to upload them.", true);
          ImGui::SetCursorScreenPos(ImVec2(a.x, b.y + 8));
          if (ui::button("selectFile", "Select a file", {ui::ButtonKind::Primary, true})) {
            pickerOpen = !pickerOpen;
            if (pickerOpen && picker.dir().empty()) {
              const char* home = std::getenv("HOME");
              picker.openAt(home ? std::filesystem::path(home) : std::filesystem::current_path());
            }
          }
          if (pickerOpen) drawFilePicker();
          if (!createAsset.error.empty()) ui::errorText("error", "Error: " + createAsset.error);
          break;
        }
        case Step::SetName: {
          ui::text("chooseName", "Choose the name of this asset.");
          ui::TextFieldOptions f;
          f.label = "Name";
          f.focus = shownAssetStep != createAsset.step;
          if (auto e = createAsset.nameError()) f.error = *e;
          ui::FieldResult r = ui::textField("name", createAsset.name, f);
          ui::text("assetType", "Asset type: " + createAsset.itemType, true);
          char mb[32];
          std::snprintf(mb, sizeof mb, "%.2f", createAsset.totalFileSize);
          ui::text("uploadSize", std::string("Upload size: ") + mb + " MB", true);
          if (createAsset.space) ui::text("space", *createAsset.space, true);
          ImGui::Dummy(ImVec2(0, 6));
          const bool submit = ui::button("submit", "Submit", {ui::ButtonKind::Primary, createAsset.canSubmit()});
          if (submit || (r.submitted && createAsset.canSubmit())) runCreateAsset();
          break;
        }
        case Step::UploadStarted:
          if (createAsset.progress < 100) {
            ui::text("wait", "Please wait until the asset has been uploaded.");
            ui::progressBar("progress", static_cast<float>(createAsset.progress / 100.0), -1, 8);
          } else {
            ui::text("done", "The asset has been created.");
            if (ui::button("close", "Close", {ui::ButtonKind::Primary, true})) createAsset.close();
          }
          break;
        case Step::Error:
          ui::errorText("message", createAsset.message);
          if (ui::button("close", "Close")) createAsset.close();
          break;
      }
      ImGui::PopTextWrapPos();
      shownAssetStep = drawnStep;
      // A click outside the dialog closes it (an upload still finishes).
      if (ImGui::IsMouseClicked(ImGuiMouseButton_Left) &&
          !ImGui::IsMouseHoveringRect(pos, ImVec2(pos.x + size.x, pos.y + size.y), false)) {
        createAsset.close();
      }
      createAssetFrame.end();
    }
    if (createAssetFrame.takeEscaped()) createAsset.close();
  }

  void draw(ImVec2 origin, ImVec2 size, ImTextureID logo) {
    ui::PathScope scope("Dashboard");
    syncContext();
    drawToolbar(origin, size.x, logo);
    const float margin = std::max(24.0f, (size.x - 1400) / 2);
    ImGui::SetCursorScreenPos(ImVec2(origin.x + margin, origin.y + 56 + 20));
    ImGui::BeginGroup();
    ImGui::PushItemWidth(-1);
    ImGui::BeginChild("##page", ImVec2(size.x - 2 * margin, size.y - 56 - 20), false, ImGuiWindowFlags_NoBackground);
    drawTabs();
    drawHeading();
    drawToggle();
    ImGui::Dummy(ImVec2(0, 12));
    drawBrowserToolbar();
    ImGui::Dummy(ImVec2(0, 4));
    drawBreadcrumbs();
    ImGui::Dummy(ImVec2(0, 8));
    drawContent(size.y * 0.75f);
    ImGui::Dummy(ImVec2(0, 40));
    ImGui::EndChild();
    ImGui::PopItemWidth();
    ImGui::EndGroup();
    drawFolderDialog();
    drawCreateGame();
    drawCreateAsset();
    drawDevTools();
  }
};

DashboardView::DashboardView(App& app, ui::TextureCache* textures) : impl_(std::make_unique<Impl>(app, textures)) {}
DashboardView::~DashboardView() = default;
void DashboardView::draw(ImVec2 origin, ImVec2 size, ImTextureID logo) { impl_->draw(origin, size, logo); }
bool DashboardView::busy() const { return impl_->browser.isLoading; }
void DashboardView::setOnAbout(std::function<void()> fn) { impl_->onAbout = std::move(fn); }

}  // namespace q::dashboard
