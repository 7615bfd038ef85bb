// Field widgets: one row per field instance with a widget chosen by the
// field's type and data type. Every edit goes through the ItemRepo's setters
// (setFieldValue / setLinkValue / list entry calls), so the repository
// records it, marks the item dirty, hands the undo step on and raises the
// change events the engine applies. Widgets read the instance's value every
// frame, so an undo, a redo or a script shows at once.
//
// A typed text that does not parse keeps the old value; the reason shows
// under the widget until the next edit.
//
//   FieldContext ctx{&repo};
//   ctx.allowEdit = !item.readOnly;
//   drawFields(ctx, item.fieldInstances);        // rows with separator groups
//   drawFieldRow(ctx, *item.field("position"));  // one row
#pragma once
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "platform/model/content.hpp"

namespace q::model {
class ItemRepo;
}

namespace q::ui::fields {

// Per-view state of the widgets that outlives a frame: open transforms,
// scale locks, collapsed groups, parse errors. Owned by the view showing the
// fields (an inspector tab), keyed by field id.
struct FieldViewState {
  std::map<std::string, std::string> errors;      // why the last typed text was refused
  std::map<std::string, bool> expanded;            // transform editors, list entries
  std::map<std::string, bool> unlocked;            // scale locks (locked when absent)
  std::map<std::string, bool> collapsed;           // separator groups, overriding the definition
  std::map<std::string, bool> showAnimations;
};

struct FieldContext {
  model::ItemRepo* repo = nullptr;
  bool allowEdit = true;
  // Several selected values differ ("Mixed"); set per field by the caller.
  bool isMixed = false;
  // Name of a scene node by id; "<unknown node>" without one.
  std::function<std::string(const std::string& nodeId)> nodeNameResolver;
  // The renderer's layer titles (Layers, LayerMatrix); LayerMatrix hides without them.
  std::vector<std::string> layerTitles;
  std::string projectFolderId;
  // Inspector rows: the info tooltip adds the scripting name and examples.
  bool inspectorRows = true;
  bool allowJump = true;
  // Events the studio acts on: "linkfield:pickasset" {linkableTypes, fieldId},
  // "linkfield:createitem" {linkableTypes, fieldId, folderId} (the create-item dialog),
  // "item:jumpTo" {item: {_id, type}, force: true}, "field:blur" {fieldId},
  // "field:changed" {fieldId}.
  std::function<void(std::string_view event, const Json& payload)> emit;
  // User-facing messages: kind is "info" or "error".
  std::function<void(std::string_view kind, const std::string& text)> notify;
  // The clipboard (ImGui's when unset).
  std::function<std::string()> getClipboard;
  std::function<void(const std::string&)> setClipboard;
  FieldViewState* state = nullptr;  // a process-wide one when null
  // drawFields: a scene node's script list follows its fields.
  bool allowScripts = false;
  // Whether an item belongs to someone else (the game's quota or folder
  // differ); the external notice shows when it says so.
  std::function<bool(const model::PreparedItem&)> isExternal;
};

// The drag payload the widgets accept: "draggedNodes", the JSON text of a
// list of dragged entries (a trailing NUL is allowed). Scene nodes carry
// {id, type, elementType: "ScenegraphNode"}; items {_id or id, type,
// packageType}. Node fields take the first entry when it is a scene node,
// link fields when it is not.
inline constexpr const char* kDraggedNodes = "draggedNodes";
inline constexpr const char* kNodePayload = kDraggedNodes;
inline constexpr const char* kItemPayload = kDraggedNodes;

// The value widget of one field, chosen by type and data type. True when
// it wrote a new value this frame.
bool drawField(FieldContext& ctx, model::FieldInstance& field);
// A table row: the name cell (display name and info icon) and the widget;
// nothing while the field is hidden. True when it wrote.
bool drawFieldRow(FieldContext& ctx, model::FieldInstance& field);
// A field list: plain rows up to the first separator, then one collapsible
// group per separator; "No fields available" when empty. True when any wrote.
bool drawFields(FieldContext& ctx, model::FieldGroup& fields);

// The scripts of a scene node: one panel per script instance with its
// script link and its parameters (Float with limits, String, Boolean,
// Node), "Remove script" and "Add script". True when it changed anything.
bool drawScriptList(FieldContext& ctx, model::Block& block);

// The banners above an item's fields: read only (one of three messages,
// picked once per item), packaged ("Unpack now" emits "item:unpack" {id}),
// external ("Copy now" emits "item:copyToProject" {id}).
void drawItemNotices(FieldContext& ctx, model::PreparedItem& item);
const std::vector<std::string>& readOnlyMessages();

// The widget kind a field gets ("FloatField", "ColorField", ...; "" for a
// Tree or an unknown data type).
std::string_view widgetKind(const model::FieldInstance& field);

}  // namespace q::ui::fields
