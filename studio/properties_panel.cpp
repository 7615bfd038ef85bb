#include "studio/properties_panel.hpp"

#include <algorithm>
#include <map>
#include <tuple>

#include "core/log.hpp"
#include "engine/engine.hpp"
#include "engine/engine_events.hpp"
#include "platform/model/item_repo.hpp"
#include "platform/session/client_session.hpp"
#include "studio/properties_model.hpp"
#include "ui/fields/field_widget.hpp"
#include "ui/kit.hpp"

namespace q::studio {

namespace {

// Types other views open on a jump.
bool opensElsewhere(const std::string& type) {
  return type == "Script" || type == "Composition" || type == "Pixel Shader" || type == "Vertex Shader";
}

class InspectorPanel final : public StudioPanel {
 public:
  explicit InspectorPanel(StudioContext& ctx) : ctx_(ctx), repo_(ctx.session.itemRepo()) { subscribe(); }
  ~InspectorPanel() override {
    *alive_ = false;
    ctx_.bus.offAllByOwner(this);
  }
  void draw(ImVec2 origin, ImVec2 size) override;
  void drawContent();
  void engineGone() override {
    blocks_.clear();
    pendingIds_.clear();
  }

 private:
  void subscribe();
  void select(const std::vector<std::string>& ids);
  void setEdited(const std::string& id, bool fromHistory = false);
  void drawSelector();
  void drawBlocks(ui::fields::FieldContext& fctx);
  void drawShared(ui::fields::FieldContext& fctx);
  ui::fields::FieldContext fieldContext(model::PreparedItem& item);
  model::PreparedItem* edited() const { return editedId_.empty() ? nullptr : repo_.getLoadedItem(editedId_); }
  static Task<void> loadAndEdit(InspectorPanel* self, std::shared_ptr<bool> alive, std::string id);

  StudioContext& ctx_;
  model::ItemRepo& repo_;
  std::string editedId_;
  ItemHistory history_;
  std::vector<model::Block*> blocks_;  // selected blocks of the edited item
  std::vector<std::string> pendingIds_;  // a selection waiting for a scene switch
  std::size_t tab_ = 0;
  std::map<std::string, ui::fields::FieldViewState> states_;  // per item
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

void InspectorPanel::subscribe() {
  ctx_.bus.on<engine::SgItemSelected>([this](const engine::SgItemSelected& e) { select(e.blockIds); }, this);
  ctx_.bus.on<model::ItemRepoBlockDeleted>(
      [this](const model::ItemRepoBlockDeleted& e) {
        if (!e.record) return;
        // A deleted block leaves the selection at once: its fields go with it.
        std::erase_if(blocks_, [&](model::Block* b) { return b == e.record->block || !repo_.findBlock(b->id); });
      },
      this);
  ctx_.bus.on(
      "item:jumpTo",
      [this](const EventArgs& a) {
        if (a.empty()) return;
        const Json* j = std::any_cast<Json>(&a[0]);
        if (!j || !j->is_object() || !(*j).contains("item")) return;
        const Json& item = (*j)["item"];
        std::string id = item.value("_id", ""), type = item.value("type", "");
        if (id.empty() || opensElsewhere(type)) return;
        if (!j->value("force", false)) return;
        spawn(ctx_.bus.executor(), loadAndEdit(this, alive_, id));
      },
      this);
}

Task<void> InspectorPanel::loadAndEdit(InspectorPanel* self, std::shared_ptr<bool> alive, std::string id) {
  model::PreparedItem* item = nullptr;
  try {
    model::LoadOptions lo;
    item = co_await self->repo_.loadItem(id, std::move(lo));
  } catch (const std::exception&) {
    item = nullptr;
  }
  if (!*alive) co_return;
  if (!item) {
    log::error("Cannot set edited item from id: " + id);
    if (self->ctx_.error) self->ctx_.error("Cannot set edited item from id: " + id);
    co_return;
  }
  self->setEdited(id);
}

void InspectorPanel::setEdited(const std::string& id, bool fromHistory) {
  if (id == editedId_) return;
  if (!fromHistory) history_.visit(id);
  editedId_ = id;
  tab_ = 0;
  blocks_.clear();
  if (!pendingIds_.empty()) {
    auto ids = std::move(pendingIds_);
    pendingIds_.clear();
    select(ids);
  }
}

void InspectorPanel::select(const std::vector<std::string>& ids) {
  blocks_.clear();
  if (ids.empty()) return;
  model::PreparedItem* item = edited();
  auto inTree = [&](model::PreparedItem& it, const std::string& id) -> model::Block* {
    model::FieldInstance* f = it.field("Scenegraph");
    if (!f) return nullptr;
    model::Block* found = nullptr;
    model::forEachBlock(f->blocks, [&](model::Block& b) {
      if (!found && !b.isEntry && b.id == id) found = &b;
    });
    return found;
  };
  if (item)
    for (const auto& id : ids)
      if (model::Block* b = inTree(*item, id); b && !b->isRoot) blocks_.push_back(b);
  if (!blocks_.empty()) {
    tab_ = 0;
    return;
  }
  // A node of another loaded scene: that scene becomes the edited item.
  for (auto* scene : repo_.getLoadedItems()) {
    if (!scene || scene->type != "Scene" || scene == item) continue;
    if (model::Block* b = inTree(*scene, ids.front()); b && !b->isRoot) {
      pendingIds_ = ids;
      setEdited(scene->id);
      return;
    }
  }
}

ui::fields::FieldContext InspectorPanel::fieldContext(model::PreparedItem& item) {
  ui::fields::FieldContext f;
  f.repo = &repo_;
  f.allowEdit = !item.readOnly && !ctx_.playing;
  f.state = &states_[item.id];
  f.emit = [this](std::string_view event, const Json& payload) { ctx_.bus.emit(std::string(event), payload); };
  f.notify = [this](std::string_view kind, const std::string& text) {
    if (kind == "error" && ctx_.error) ctx_.error(text);
    else if (ctx_.message) ctx_.message(text);
  };
  f.nodeNameResolver = [this](const std::string& id) -> std::string {
    if (!ctx_.engine) return "<unknown node>";
    model::Block* b = repo_.findBlock(id);
    if (b)
      if (auto* n = b->findField("Name"); n && n->value.is_string() && !n->value.get_ref<const std::string&>().empty())
        return n->value.get<std::string>();
    std::string shown = id.size() > 12 ? "..." + id.substr(id.size() - 12) : id;
    return "<" + (b ? b->type : std::string("unknown")) + " (" + shown + ")>";
  };
  return f;
}

void InspectorPanel::drawSelector() {
  // Every loaded item but packages, by package, type and name.
  std::vector<model::PreparedItem*> items;
  for (auto* it : repo_.getLoadedItems())
    if (it && it->type != "Package") items.push_back(it);
  auto packageName = [](const model::PreparedItem* i) { return i->packageItem ? i->packageItem->name : std::string(); };
  std::sort(items.begin(), items.end(), [&](auto* a, auto* b) {
    return std::make_tuple(packageName(a), a->type, a->name) < std::make_tuple(packageName(b), b->type, b->name);
  });
  history_.filter([&](const std::string& id) {
    return std::any_of(items.begin(), items.end(), [&](auto* i) { return i->id == id; });
  });
  if (ui::button("home", "Home", {ui::ButtonKind::Flat, !ctx_.itemId.empty()})) setEdited(ctx_.itemId);
  ImGui::SameLine();
  if (ui::button("back", "<", {ui::ButtonKind::Flat, history_.canBack()})) setEdited(history_.back(), true);
  ImGui::SameLine();
  if (ui::button("forward", ">", {ui::ButtonKind::Flat, history_.canForward()})) setEdited(history_.forward(), true);
  ImGui::SameLine();
  auto label = [&](const model::PreparedItem* i) {
    std::string pkg = packageName(i);
    return (pkg.empty() ? "" : pkg + " - ") + i->name + " (" + i->type + ")" + (i->isDirty ? " *" : "");
  };
  model::PreparedItem* cur = edited();
  ImGui::SetNextItemWidth(-1);
  if (ImGui::BeginCombo("##activeItem", cur ? label(cur).c_str() : "Active item")) {
    for (auto* i : items) {
      ImGui::PushID(i->id.c_str());
      if (ImGui::Selectable(label(i).c_str(), i == cur)) spawn(ctx_.bus.executor(), loadAndEdit(this, alive_, i->id));
      ImGui::PopID();
    }
    ImGui::EndCombo();
  }
  ui::probeLastItem("activeItem", "select", "Active item", cur ? label(cur) : "");
}

void InspectorPanel::drawShared(ui::fields::FieldContext& fctx) {
  auto rows = sharedFields(blocks_);
  if (rows.empty()) {
    ui::text("noShared", "The selected nodes share no fields.", true);
    return;
  }
  const bool wasRecording = repo_.undoRecording();
  for (auto& row : rows) {
    if (row.separator) {
      ImGui::TextDisabled("%s", row.displayName.c_str());
      ImGui::Separator();
      continue;
    }
    std::vector<const Json*> values;
    for (auto* f : row.fields) values.push_back(&f->value);
    CommonValue common = commonValue(values);
    // A proxy of the first block's field: written by the widget, then
    // handed to every block's own field (recorded and undoable there).
    const model::FieldInstance& first = *row.fields.front();
    model::FieldInstance proxy;
    proxy.fieldSpec = first.fieldSpec;
    proxy.index = first.index;
    proxy.options = first.options;
    proxy.stored = true;
    proxy.linked = common.mixed ? nullptr : first.linked;
    proxy.id = -static_cast<std::int64_t>(std::hash<std::string>{}("MULTI_" + row.name) & 0x7fffffff);
    proxy.value = common.value;
    fctx.isMixed = common.mixed;
    repo_.setUndoRecording(false);
    bool wrote = false;
    {
      ui::PathScope scope("MULTI_" + row.name);
      wrote = ui::fields::drawFieldRow(fctx, proxy);
    }
    repo_.setUndoRecording(wasRecording);
    if (!wrote) continue;
    for (auto* f : row.fields) {
      Json next = mergeWrite(f->value, proxy.value);
      if (proxy.isLink() && proxy.linked) repo_.setLinkValue(*f, proxy.linked);
      else repo_.setFieldValue(*f, std::move(next));
    }
  }
  fctx.isMixed = false;
}

void InspectorPanel::drawBlocks(ui::fields::FieldContext& fctx) {
  if (blocks_.size() == 1) {
    fctx.allowScripts = true;
    ui::fields::drawFields(fctx, blocks_.front()->fields);
    return;
  }
  ui::text("count", std::to_string(blocks_.size()) + " items selected");
  drawShared(fctx);
}

void InspectorPanel::draw(ImVec2 origin, ImVec2 size) {
  ImGui::SetCursorScreenPos(origin);
  if (ImGui::BeginChild("inspectorPanel", size, false, ImGuiWindowFlags_NoScrollbar)) drawContent();
  ImGui::EndChild();
}

void InspectorPanel::drawContent() {
  if (editedId_.empty() && !ctx_.itemId.empty() && repo_.getLoadedItem(ctx_.itemId)) setEdited(ctx_.itemId);
  drawSelector();
  model::PreparedItem* item = edited();
  if (!item) {
    ui::text("none", "No item selected.", true);
    return;
  }
  std::erase_if(blocks_, [&](model::Block* b) { return !repo_.findBlock(b->id); });
  auto stack = buildItemStack(item, blocks_);
  if (tab_ >= stack.size()) tab_ = 0;
  const float tabs = std::min(160.0f, ImGui::GetContentRegionAvail().x * 0.3f);
  ImGui::BeginChild("tabs", ImVec2(tabs, 0), true);
  for (std::size_t i = 0; i < stack.size(); ++i) {
    const auto& e = stack[i];
    ImGui::PushID(static_cast<int>(i));
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + 8.0f * static_cast<float>(e.depth));
    if (ImGui::Selectable(e.item->name.empty() ? e.item->type.c_str() : e.item->name.c_str(), i == tab_) && i != tab_) {
      tab_ = i;
      ctx_.bus.emit("item:switchPreview", e.item->id);
    }
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s (%s)", e.item->name.c_str(), e.item->type.c_str());
    ui::probeLastItem("tab:" + e.item->name, "tab", e.item->name, i == tab_ ? "selected" : "");
    ImGui::PopID();
  }
  ImGui::EndChild();
  ImGui::SameLine();
  ImGui::BeginChild("fields", ImVec2(0, 0), false);
  model::PreparedItem& shown = *stack[tab_].item;
  auto fctx = fieldContext(shown);
  if (tab_ == 0 && !blocks_.empty()) {
    drawBlocks(fctx);
  } else {
    ui::fields::drawItemNotices(fctx, shown);
    ui::fields::drawFields(fctx, shown.fieldInstances);
  }
  ImGui::EndChild();
}

}  // namespace

std::unique_ptr<StudioPanel> makeInspectorPanel(StudioContext& ctx) { return std::make_unique<InspectorPanel>(ctx); }

}  // namespace q::studio
