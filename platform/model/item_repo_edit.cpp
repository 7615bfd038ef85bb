// ItemRepo: changes of a prepared tree: the setters, their change records,
// dirty marks, events and undo steps.
#include <chrono>

#include "core/ids.hpp"
#include "core/name_table.hpp"
#include "platform/model/condition.hpp"
#include "platform/model/item_repo.hpp"
#include "platform/model/item_repo_impl.hpp"

namespace q::model {
using repo_detail::indexOf;
namespace {

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool inList(std::string_view prop, std::initializer_list<std::string_view> list) {
  for (auto p : list)
    if (p == prop) return true;
  return false;
}

// Properties set silently: no record, no event.
bool silentProp(std::string_view p) {
  return inList(p, {"dependantFields", "conditionFields", "dependenciesInitialized", "_hidden", "_updateConditions",
                    "userData"});
}
bool noDirtyProp(std::string_view p) {
  return inList(p, {"isSelected", "isDirty", "options", "_hidden", "_updateConditions", "dependantFields",
                    "conditionFields", "separatorFields", "dependenciesInitialized", "order", "inject", "type",
                    "datatype", "minValue", "maxValue", "id", "_id", "linkableTypes", "info", "userData"});
}
bool noUndoProp(std::string_view p) {
  return inList(p, {"isSelected", "isDirty", "_hidden", "_updateConditions", "options", "dependantFields",
                    "conditionFields", "separatorFields", "dependenciesInitialized", "id", "_id", "linkableTypes",
                    "info", "userData"});
}

}  // namespace

// ------------------------------------------------------------------ changes

std::shared_ptr<ChangeRecord> ItemRepo::newRecord(ChangeType type, PreparedItem* item) {
  auto rec = std::make_shared<ChangeRecord>();
  rec->type = type;
  rec->item = item;
  if (item) rec->itemId = item->id;
  rec->createdAt = nowMs();
  return rec;
}

void ItemRepo::markDirty(PreparedItem& item) {
  if (dirtySuppressed_ || item.isDirty) return;
  item.isDirty = true;
  bus_.emitSync(ItemRepoItemBecameDirty{item.id});
}

void ItemRepo::emitFor(const ChangeRecord& rec, const ChangeRecordPtr& ptr) {
  // Called with an empty event of the type to emit.
  auto emit = [&](auto tag) {
    using E = decltype(tag);
    auto result = bus_.emitSync(E{{ptr}});
    constexpr bool blockList = std::is_same_v<E, ItemRepoBlockAdded> || std::is_same_v<E, ItemRepoBlockDeleted> ||
                               std::is_same_v<E, ItemRepoBlockMoved>;
    if (blockList && capture_ && result) capture_->push_back(*result);
  };
  bool graphNode = rec.block && rec.block->isGraphNode;
  switch (rec.type) {
    case ChangeType::itemFieldSetValue:
      emit(ItemRepoFieldChanged{});
      if (rec.isLink) emit(ItemRepoLinkChanged{});
      break;
    case ChangeType::blockFieldSetValue:
      if (graphNode) {
        emit(ItemRepoGraphNodeFieldChanged{});
      } else {
        emit(ItemRepoFieldChanged{});
        if (rec.isLink) emit(ItemRepoLinkChanged{});
      }
      break;
    case ChangeType::blockSetValue:
      if (graphNode) {
        emit(ItemRepoGraphNodeChanged{});
      } else {
        emit(ItemRepoFieldChanged{});
        emit(ItemRepoLinkChanged{});
      }
      break;
    case ChangeType::scriptItemSetValue: emit(ItemRepoScriptItemChanged{}); break;
    case ChangeType::itemScriptFieldSetValue: emit(ItemRepoScriptFieldChanged{}); break;
    case ChangeType::itemCustomFieldSetValue: emit(ItemRepoCustomFieldChanged{}); break;
    case ChangeType::connectionSetValue: emit(ItemRepoGraphConnectionChanged{}); break;
    case ChangeType::arrayMoveToArray:
      // Field lists reorder without an event of their own.
      if (rec.list == ListKind::blocks || rec.list == ListKind::none) emit(ItemRepoBlockMoved{});
      break;
    case ChangeType::arraySpliceAdd:
    case ChangeType::arraySpliceRemove: {
      bool add = rec.type == ChangeType::arraySpliceAdd;
      switch (rec.list) {
        case ListKind::blocks: add ? emit(ItemRepoBlockAdded{}) : emit(ItemRepoBlockDeleted{}); break;
        case ListKind::listEntries: add ? emit(ItemRepoListEntryAdded{}) : emit(ItemRepoListEntryDeleted{}); break;
        case ListKind::scripts: add ? emit(ItemRepoScriptAdded{}) : emit(ItemRepoScriptDeleted{}); break;
        case ListKind::graphNodes: add ? emit(ItemRepoGraphNodeAdded{}) : emit(ItemRepoGraphNodeDeleted{}); break;
        case ListKind::connections:
          add ? emit(ItemRepoGraphConnectionAdded{}) : emit(ItemRepoGraphConnectionDeleted{});
          break;
        case ListKind::scriptFields: add ? emit(ItemRepoScriptFieldAdded{}) : emit(ItemRepoScriptFieldDeleted{}); break;
        case ListKind::customFields: add ? emit(ItemRepoCustomFieldAdded{}) : emit(ItemRepoCustomFieldDeleted{}); break;
        case ListKind::none: break;
      }
      break;
    }
    case ChangeType::arraySetValue: break;
  }
}

void ItemRepo::record(std::shared_ptr<ChangeRecord> rec, std::function<void()> undo, std::function<void()> redo,
                      bool dirties) {
  if (silentProp(rec->prop)) return;
  if (dirties && rec->item && !noDirtyProp(rec->prop)) markDirty(*rec->item);
  ChangeRecordPtr ptr = std::move(rec);
  emitFor(*ptr, ptr);
  if (undoRecording_ && undo_ && undo && redo && !noUndoProp(ptr->prop)) {
    auto guarded = [this](std::function<void()> fn) {
      return [this, fn = std::move(fn)] {
        bool was = undoRecording_;
        undoRecording_ = false;
        fn();
        undoRecording_ = was;
      };
    };
    undo_->addStep({ptr, guarded(std::move(undo)), guarded(std::move(redo))});
  }
  bus_.emitSync(ProxyValueChange{{ptr}});
}

void ItemRepo::spliceAdd(ListKind kind, const void* list, PreparedItem* item, std::string elementId,
                         std::int64_t position, const std::string& addedId, Block* block, std::function<void()> undo,
                         std::function<void()> redo, bool dirties, SpliceSubject subject) {
  auto rec = newRecord(ChangeType::arraySpliceAdd, item);
  rec->list = kind;
  rec->target = list;
  rec->elementId = std::move(elementId);
  rec->start = rec->position = position;
  rec->length = 1;
  rec->elementsAdded = {addedId};
  rec->block = block;
  rec->script = subject.script;
  rec->scriptField = subject.scriptField;
  rec->customField = subject.customField;
  record(rec, std::move(undo), std::move(redo), dirties);
}

void ItemRepo::spliceRemove(ListKind kind, const void* list, PreparedItem* item, std::string elementId,
                            std::int64_t position, const std::string& removedId, Block* block,
                            std::function<void()> undo, std::function<void()> redo, bool dirties, SpliceSubject subject) {
  auto rec = newRecord(ChangeType::arraySpliceRemove, item);
  rec->list = kind;
  rec->target = list;
  rec->elementId = std::move(elementId);
  rec->start = position;
  rec->length = 1;
  rec->elementsToDelete = {removedId};
  rec->block = block;
  rec->script = subject.script;
  rec->scriptField = subject.scriptField;
  rec->customField = subject.customField;
  record(rec, std::move(undo), std::move(redo), dirties);
}

void ItemRepo::setFieldValue(FieldInstance& field, Json value) {
  if (field.value == value) return;
  Json old = std::move(field.value);
  const bool wasStored = field.stored;
  field.value = value;
  field.stored = true;
  if (field.isLink()) field.linked = value.is_string() ? getLoadedItem(value.get_ref<const std::string&>()) : nullptr;
  if (field.group) {
    auto& siblings = field.group->fields;
    // A name defined twice stores one key: keep both instances in step.
    if (field.group->pattern && field.group->pattern->byName.size() != siblings.size())
      for (auto& s : siblings)
        if (&s != &field && s.name() == field.name()) {
          s.value = value;
          s.stored = true;
        }
    if (field.group->pattern)
      for (auto d : field.group->pattern->dependants[field.index]) {
        siblings[d].hiddenCache = -1;
        bus_.emitSync(FieldHiddenChanged{siblings[d].idText()});
      }
  }
  auto rec = newRecord(field.block ? ChangeType::blockFieldSetValue : ChangeType::itemFieldSetValue, field.item);
  rec->elementId = field.block ? field.block->id : std::string();
  rec->target = &field;
  rec->prop = "value";
  rec->value = value;
  rec->oldValue = old;
  rec->fieldName = field.name();
  rec->fieldId = field.id;
  rec->isLink = field.isLink();
  rec->field = &field;
  rec->block = field.block;
  FieldInstance* f = &field;
  // Undoing the first set puts the default back as a default: it is not
  // written to the stored form.
  record(rec,
         [this, f, wasStored, old = std::move(old)] {
           setFieldValue(*f, old);
           if (wasStored) return;
           f->stored = false;
           if (f->group)
             for (auto& s : f->group->fields)
               if (s.name() == f->name()) s.stored = false;
         },
         [this, f, v = std::move(value)] { setFieldValue(*f, v); }, true);
}

void ItemRepo::setLinkValue(FieldInstance& field, PreparedItem* target) {
  Json id = target ? Json(target->id) : Json();
  if (field.value == id) {
    field.linked = target;  // the same item in another form: no change
    return;
  }
  setFieldValue(field, std::move(id));
  field.linked = target;
}

void ItemRepo::setFieldOptions(FieldInstance& field, Json options) {
  Json old = field.options ? *field.options : Json();
  if (old == options) return;
  field.options = options;
  field.hiddenCache = -1;
  bus_.emitSync(FieldHiddenChanged{field.idText()});
  auto rec = newRecord(field.block ? ChangeType::blockFieldSetValue : ChangeType::itemFieldSetValue, field.item);
  rec->elementId = field.block ? field.block->id : std::string();
  rec->target = &field;
  rec->prop = "options";
  rec->value = std::move(options);
  rec->oldValue = std::move(old);
  rec->fieldName = field.name();
  rec->fieldId = field.id;
  rec->field = &field;
  rec->block = field.block;
  record(rec, nullptr, nullptr, false);
}

void ItemRepo::setBlockProperty(Block& block, BlockProp prop, Json value) {
  Json* slot = nullptr;
  Json tmp;
  switch (prop) {
    case BlockProp::name: tmp = block.name; break;
    case BlockProp::isSelected: tmp = block.isSelected; break;
    case BlockProp::isExpanded: tmp = block.isExpanded; break;
    case BlockProp::subNodeId: slot = &block.subNodeId; break;
    case BlockProp::posX: slot = &block.posX; break;
    case BlockProp::posY: slot = &block.posY; break;
  }
  Json old = slot ? *slot : tmp;
  if (old == value) return;
  switch (prop) {
    case BlockProp::name: block.name = value.is_string() ? value.get<std::string>() : value.dump(); break;
    case BlockProp::isSelected: block.isSelected = truthy(value); break;
    case BlockProp::isExpanded: block.isExpanded = truthy(value); break;
    default: *slot = value;
  }
  auto rec = newRecord(ChangeType::blockSetValue, block.item);
  rec->elementId = block.id;
  rec->target = &block;
  rec->prop = blockPropName(prop);
  rec->value = value;
  rec->oldValue = old;
  rec->block = &block;
  Block* b = &block;
  // Name, selection and expansion are not part of the stored form.
  bool dirties = prop == BlockProp::subNodeId || prop == BlockProp::posX || prop == BlockProp::posY;
  record(rec, [this, b, prop, old] { setBlockProperty(*b, prop, old); },
         [this, b, prop, value] { setBlockProperty(*b, prop, value); }, dirties);
}

void ItemRepo::setScriptItem(ScriptInstance& script, PreparedItem* scriptItem) {
  Json id = scriptItem ? Json(scriptItem->id) : Json();
  if (script.itemId == id) {
    script.item = scriptItem;
    return;
  }
  Json old = script.itemId;
  PreparedItem* oldItem = script.item;
  script.itemId = id;
  script.item = scriptItem;
  auto rec = newRecord(ChangeType::scriptItemSetValue, script.block ? script.block->item : nullptr);
  rec->elementId = script.id;
  rec->target = &script;
  rec->prop = "value";
  rec->value = id;
  rec->oldValue = old;
  rec->isLink = true;
  rec->script = &script;
  rec->block = script.block;
  ScriptInstance* s = &script;
  record(rec, [this, s, oldItem] { setScriptItem(*s, oldItem); }, [this, s, scriptItem] { setScriptItem(*s, scriptItem); },
         true);
}

void ItemRepo::setScriptFieldValue(ScriptInstance& script, ScriptField& field, Json value) {
  if (field.value == value) return;
  Json old = std::move(field.value);
  field.value = value;
  if (field.isLink) field.linked = value.is_string() ? getLoadedItem(value.get_ref<const std::string&>()) : nullptr;
  auto rec = newRecord(ChangeType::itemScriptFieldSetValue, script.block ? script.block->item : nullptr);
  rec->elementId = script.id;
  rec->target = &field;
  rec->prop = "value";
  rec->value = value;
  rec->oldValue = old;
  rec->fieldName = field.name;
  rec->fieldId = field.id;
  rec->isLink = field.isLink;
  rec->script = &script;
  rec->scriptField = &field;
  rec->block = script.block;
  ScriptInstance* s = &script;
  ScriptField* f = &field;
  record(rec, [this, s, f, old] { setScriptFieldValue(*s, *f, old); },
         [this, s, f, value] { setScriptFieldValue(*s, *f, value); }, true);
}

ScriptField* ItemRepo::addScriptField(ScriptInstance& script, std::unique_ptr<ScriptField> field) {
  ScriptField* raw = field.get();
  if (!raw->id) raw->id = ids::nextFieldId();
  std::size_t at = script.fields.size();
  script.fields.push_back(std::move(field));
  ScriptInstance* s = &script;
  spliceAdd(ListKind::scriptFields, &script.fields, script.block ? script.block->item : nullptr, script.id,
            static_cast<std::int64_t>(at), std::to_string(raw->id), nullptr,
            [this, s, raw] { removeScriptField(*s, *raw); },
            [this, s, raw] {
              if (auto p = impl_->scriptFields.take(raw)) addScriptField(*s, std::move(p));
            },
            false, {&script, raw, nullptr});
  return raw;
}

void ItemRepo::removeScriptField(ScriptInstance& script, ScriptField& field) {
  std::size_t at = indexOf(script.fields, &field);
  if (at == script.fields.size()) return;
  ScriptField* raw = &field;
  impl_->scriptFields.keep(std::move(script.fields[at]));
  script.fields.erase(script.fields.begin() + static_cast<std::ptrdiff_t>(at));
  ScriptInstance* s = &script;
  spliceRemove(ListKind::scriptFields, &script.fields, script.block ? script.block->item : nullptr, script.id,
               static_cast<std::int64_t>(at), std::to_string(raw->id), nullptr,
               [this, s, raw] {
                 if (auto p = impl_->scriptFields.take(raw)) addScriptField(*s, std::move(p));
               },
               [this, s, raw] { removeScriptField(*s, *raw); }, false, {&script, raw, nullptr});
}

void ItemRepo::setCustomFieldValue(PreparedItem& item, CustomField& field, Json value) {
  if (field.value == value) return;
  Json old = std::move(field.value);
  field.value = value;
  if (field.type == "Link") field.linked = value.is_string() ? getLoadedItem(value.get_ref<const std::string&>()) : nullptr;
  auto rec = newRecord(ChangeType::itemCustomFieldSetValue, &item);
  rec->target = &field;
  rec->prop = "value";
  rec->value = value;
  rec->oldValue = old;
  rec->fieldName = field.name;
  rec->isLink = field.type == "Link";
  rec->customField = &field;
  PreparedItem* it = &item;
  CustomField* f = &field;
  record(rec, [this, it, f, old] { setCustomFieldValue(*it, *f, old); },
         [this, it, f, value] { setCustomFieldValue(*it, *f, value); }, true);
}

CustomField* ItemRepo::addCustomField(PreparedItem& item, std::unique_ptr<CustomField> field) {
  CustomField* raw = field.get();
  if (raw->id.empty()) raw->id = ids::newId();
  std::size_t at = item.customFieldInstances.size();
  item.customFieldInstances.push_back(std::move(field));
  PreparedItem* it = &item;
  spliceAdd(ListKind::customFields, &item.customFieldInstances, &item, {}, static_cast<std::int64_t>(at), raw->id,
            nullptr, [this, it, raw] { removeCustomField(*it, *raw); },
            [this, it, raw] {
              if (auto p = impl_->customFields.take(raw)) addCustomField(*it, std::move(p));
            },
            false, {nullptr, nullptr, raw});
  return raw;
}

void ItemRepo::removeCustomField(PreparedItem& item, CustomField& field) {
  std::size_t at = indexOf(item.customFieldInstances, &field);
  if (at == item.customFieldInstances.size()) return;
  CustomField* raw = &field;
  impl_->customFields.keep(std::move(item.customFieldInstances[at]));
  item.customFieldInstances.erase(item.customFieldInstances.begin() + static_cast<std::ptrdiff_t>(at));
  PreparedItem* it = &item;
  spliceRemove(ListKind::customFields, &item.customFieldInstances, &item, {}, static_cast<std::int64_t>(at), raw->id,
               nullptr,
               [this, it, raw] {
                 if (auto p = impl_->customFields.take(raw)) addCustomField(*it, std::move(p));
               },
               [this, it, raw] { removeCustomField(*it, *raw); }, false, {nullptr, nullptr, raw});
}

void ItemRepo::setConnectionValue(Connection& connection, const std::string& prop, Json value) {
  static const NameTable<Json Connection::*> props{
      {"srcNode", &Connection::srcNode},   {"srcSlot", &Connection::srcSlot}, {"destNode", &Connection::destNode},
      {"destSlot", &Connection::destSlot}, {"posX", &Connection::posX},       {"posY", &Connection::posY}};
  const auto member = props.find(prop);
  if (!member) return;
  Json* slot = &(connection.**member);
  if (*slot == value) return;
  Json old = *slot;
  *slot = value;
  auto rec = newRecord(ChangeType::connectionSetValue, connection.field ? connection.field->item : nullptr);
  rec->elementId = connection.id;
  rec->target = &connection;
  rec->prop = prop;
  rec->value = value;
  rec->oldValue = old;
  rec->connection = &connection;
  Connection* c = &connection;
  record(rec, [this, c, prop, old] { setConnectionValue(*c, prop, old); },
         [this, c, prop, value] { setConnectionValue(*c, prop, value); }, true);
}

void ItemRepo::beginCapture() { capture_.emplace(); }

Pending<void> ItemRepo::endCapture() {
  std::vector<Pending<void>> parts = capture_ ? std::move(*capture_) : std::vector<Pending<void>>{};
  capture_.reset();
  return whenAll(bus_.executor(), parts);
}

}  // namespace q::model
