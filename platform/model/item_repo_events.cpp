#include "platform/model/item_repo_events.hpp"

#include "core/name_table.hpp"
#include "platform/model/content.hpp"

namespace q::model {

Json changeRecordJson(const ChangeRecord& r) {
  Json j = {{"type", changeTypeName(r.type)}, {"itemId", r.itemId}, {"elementId", r.elementId},
            {"prop", r.prop},                 {"value", r.value},   {"oldValue", r.oldValue},
            {"createdAt", r.createdAt},       {"isLink", r.isLink}};
  if (!r.fieldName.empty()) {
    j["fieldName"] = r.fieldName;
    j["fieldId"] = r.fieldId;
  }
  if (r.list != ListKind::none) {
    j["start"] = r.start;
    j["length"] = r.length;
    j["position"] = r.position;
    j["elementsToDelete"] = r.elementsToDelete;
    j["elementsAdded"] = r.elementsAdded;
  }
  if (r.type == ChangeType::arrayMoveToArray) {
    j["moveIndex"] = r.moveIndex;
    j["moveElementId"] = r.moveElementId;
  }
  return j;
}

Json preparedItemJson(const PreparedItem* item) {
  if (!item) return nullptr;
  return {{"_id", item->id}, {"name", item->name}, {"type", item->type}};
}

namespace {

using RecordFn = ChangeRecordPtr (*)(const EventArgs&);

template <class E>
ChangeRecordPtr recordOf(const EventArgs& args) {
  const E* e = typedPayload<E>(args);
  return e ? e->record : nullptr;
}

template <class... E>
NameTable<RecordFn> recordTable(EventList<E...>) {
  return NameTable<RecordFn>{{E::name, &recordOf<E>}..., {ProxyValueChange::name, &recordOf<ProxyValueChange>}};
}

}  // namespace

ChangeRecordPtr changeRecordOf(std::string_view event, const EventArgs& args) {
  static const NameTable<RecordFn> table = recordTable(ItemRepoChangeEvents{});
  const RecordFn* fn = table.find(event);
  return fn ? (*fn)(args) : nullptr;
}

}  // namespace q::model
