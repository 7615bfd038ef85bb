// The ItemRepo's events on the process-wide bus. Every change of a prepared
// tree emits one of the change events below with its ChangeRecord (see
// ItemRepo::record for the order with dirty marks, undo and
// `proxy:valueChange`).
#pragma once
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "platform/event_bus.hpp"
#include "platform/model/change_record.hpp"

namespace q::model {

struct PreparedItem;

// The record as Json: type name, ids, property, values, list range, move target.
Json changeRecordJson(const ChangeRecord& record);
// `_id`, `name` and `type`; null for no item.
Json preparedItemJson(const PreparedItem* item);

// What every change event carries.
struct ItemRepoChange {
  ChangeRecordPtr record;
  Json toJson() const { return record ? changeRecordJson(*record) : Json(); }
};

// A field of an item, a block property or a block field.
struct ItemRepoFieldChanged : ItemRepoChange {
  static constexpr std::string_view name = "itemRepo:fieldChanged";
};
// Follows fieldChanged when the field is a link (always for block properties).
struct ItemRepoLinkChanged : ItemRepoChange {
  static constexpr std::string_view name = "itemRepo:linkChanged";
};
struct ItemRepoBlockAdded : ItemRepoChange {
  static constexpr std::string_view name = "itemRepo:blockAdded";
};
struct ItemRepoBlockDeleted : ItemRepoChange {
  static constexpr std::string_view name = "itemRepo:blockDeleted";
};
struct ItemRepoBlockMoved : ItemRepoChange {
  static constexpr std::string_view name = "itemRepo:blockMoved";
};
struct ItemRepoListEntryAdded : ItemRepoChange {
  static constexpr std::string_view name = "itemRepo:listEntryAdded";
};
struct ItemRepoListEntryDeleted : ItemRepoChange {
  static constexpr std::string_view name = "itemRepo:listEntryDeleted";
};
struct ItemRepoScriptAdded : ItemRepoChange {
  static constexpr std::string_view name = "itemRepo:scriptAdded";
};
struct ItemRepoScriptDeleted : ItemRepoChange {
  static constexpr std::string_view name = "itemRepo:scriptDeleted";
};
struct ItemRepoScriptItemChanged : ItemRepoChange {
  static constexpr std::string_view name = "itemRepo:scriptItemChanged";
};
struct ItemRepoScriptFieldAdded : ItemRepoChange {
  static constexpr std::string_view name = "itemRepo:scriptFieldAdded";
};
struct ItemRepoScriptFieldDeleted : ItemRepoChange {
  static constexpr std::string_view name = "itemRepo:scriptFieldDeleted";
};
struct ItemRepoScriptFieldChanged : ItemRepoChange {
  static constexpr std::string_view name = "itemRepo:scriptFieldChanged";
};
struct ItemRepoCustomFieldAdded : ItemRepoChange {
  static constexpr std::string_view name = "itemRepo:customFieldAdded";
};
struct ItemRepoCustomFieldDeleted : ItemRepoChange {
  static constexpr std::string_view name = "itemRepo:customFieldDeleted";
};
struct ItemRepoCustomFieldChanged : ItemRepoChange {
  static constexpr std::string_view name = "itemRepo:customFieldChanged";
};
struct ItemRepoGraphNodeAdded : ItemRepoChange {
  static constexpr std::string_view name = "itemRepo:graphNodeAdded";
};
struct ItemRepoGraphNodeDeleted : ItemRepoChange {
  static constexpr std::string_view name = "itemRepo:graphNodeDeleted";
};
struct ItemRepoGraphNodeChanged : ItemRepoChange {
  static constexpr std::string_view name = "itemRepo:graphNodeChanged";
};
struct ItemRepoGraphNodeFieldChanged : ItemRepoChange {
  static constexpr std::string_view name = "itemRepo:graphNodeFieldChanged";
};
struct ItemRepoGraphConnectionAdded : ItemRepoChange {
  static constexpr std::string_view name = "itemRepo:graphConnectionAdded";
};
struct ItemRepoGraphConnectionDeleted : ItemRepoChange {
  static constexpr std::string_view name = "itemRepo:graphConnectionDeleted";
};
struct ItemRepoGraphConnectionChanged : ItemRepoChange {
  static constexpr std::string_view name = "itemRepo:graphConnectionChanged";
};

// The change record again, after the specific event, undo and dirty marks.
struct ProxyValueChange : ItemRepoChange {
  static constexpr std::string_view name = "proxy:valueChange";
};

// The first change since the item was loaded or saved.
struct ItemRepoItemBecameDirty {
  static constexpr std::string_view name = "itemRepo:itemBecameDirty";
  std::string itemId;
  Json toJson() const { return {{"itemId", itemId}}; }
};
// The first item loaded since a clear (it became the active item).
struct ItemRepoItemLoaded {
  static constexpr std::string_view name = "itemRepo:itemLoaded";
  PreparedItem* item = nullptr;
  Json toJson() const { return {{"item", preparedItemJson(item)}}; }
};
// One item of a save is written.
struct ItemRepoItemSaved {
  static constexpr std::string_view name = "itemRepo:itemSaved";
  PreparedItem* item = nullptr;
  int progress = 0;  // answers so far
  int total = 0;
  Json toJson() const { return {{"item", preparedItemJson(item)}, {"progress", progress}, {"total", total}}; }
};
struct ItemRepoItemsSaved : NoPayload {
  static constexpr std::string_view name = "itemRepo:itemsSaved";
};
// A field's visibility condition must be evaluated again.
struct FieldHiddenChanged {
  static constexpr std::string_view name = "field:hiddenChanged";
  std::string fieldId;
  Json toJson() const { return {{"fieldId", fieldId}}; }
};

using ItemRepoChangeEvents = EventList<ItemRepoFieldChanged, ItemRepoLinkChanged, ItemRepoBlockAdded,
                                       ItemRepoBlockDeleted, ItemRepoBlockMoved, ItemRepoListEntryAdded,
                                       ItemRepoListEntryDeleted, ItemRepoScriptAdded, ItemRepoScriptDeleted,
                                       ItemRepoScriptItemChanged, ItemRepoScriptFieldAdded,
                                       ItemRepoScriptFieldDeleted, ItemRepoScriptFieldChanged,
                                       ItemRepoCustomFieldAdded, ItemRepoCustomFieldDeleted,
                                       ItemRepoCustomFieldChanged, ItemRepoGraphNodeAdded, ItemRepoGraphNodeDeleted,
                                       ItemRepoGraphNodeChanged, ItemRepoGraphNodeFieldChanged,
                                       ItemRepoGraphConnectionAdded, ItemRepoGraphConnectionDeleted,
                                       ItemRepoGraphConnectionChanged>;
using ItemRepoEvents =
    JoinedEvents<ItemRepoChangeEvents, EventList<ProxyValueChange, ItemRepoItemBecameDirty, ItemRepoItemLoaded,
                                                 ItemRepoItemSaved, ItemRepoItemsSaved, FieldHiddenChanged>>;

// The change record of an ItemRepo change event (or `proxy:valueChange`) as
// a catch-all listener sees it; null for other events.
ChangeRecordPtr changeRecordOf(std::string_view event, const EventArgs& args);

}  // namespace q::model
