/*
 * Keeps variables_ in step with the item's Variables list and keeps entry names unique. rebuild
 * reads each block's Name, Type and the value field named after the type; load and every field
 * update call it and then emit item:objectUpdated. makeNamesUnique renames clashing entries
 * through the item repository. It runs over the whole list when Variables changes, and for a
 * single entry when that entry's name field loses focus, via an event-bus listener owned by this
 * instance.
 */
#include "engine/loading/instances/variable_set_instance.hpp"

#include <regex>
#include <set>

#include "core/log.hpp"
#include "platform/event_bus.hpp"
#include "platform/model/content.hpp"
#include "platform/model/item_repo.hpp"

namespace q::engine {

VariableSetInstance::VariableSetInstance(Engine& engine, model::PreparedItem* item, LodMode lodMode)
    : ItemInstance(engine, item, lodMode) {
  // A name field losing focus names its field id.
  blurListener_ = engine_.eventBus().on(
      "field:blur",
      [this](const EventArgs& args) {
        // The bus may deliver the field id as a plain string or as Json; a non-string Json
        // argument is compared by its dump.
        std::string fieldId;
        if (auto s = eventArg<std::string>(args, 0)) fieldId = *s;
        if (auto j = eventArg<Json>(args, 0)) fieldId = j->is_string() ? j->get<std::string>() : j->dump();
        // Events without an id, and events after destroy, are ignored.
        if (fieldId.empty() || destroyed()) return;
        auto* list = getField("Variables");
        if (!list) return;
        for (auto& b : list->blocks) {
          auto* name = b->findField("Name");
          if (name && name->idText() == fieldId) {
            // Only the blurred entry may be renamed; the others keep their names.
            makeNamesUnique(b->id);
            return;
          }
        }
      },
      this);
}

VariableSetInstance::~VariableSetInstance() {
  // Skipped after abandon, where releaseForAbandon already unsubscribed, and when the engine is
  // gone.
  if (!abandoned() && !engineGone()) engine_.eventBus().offAllByOwner(this);
}

void VariableSetInstance::releaseForAbandon() { engine_.eventBus().offAllByOwner(this); }

std::string VariableSetInstance::baseName(const std::string& name) {
  // Strips a trailing " (digits)": "Speed (12)" becomes "Speed", while "Speed(2)" and "Speed (x)"
  // stay as they are.
  static const std::regex suffix(R"( \(\d+\)$)");
  return std::regex_replace(name, suffix, "");
}

void VariableSetInstance::rebuild() {
  // Rebuilt from scratch, so removed entries disappear from variables_.
  variables_.clear();
  auto* list = getField("Variables");
  if (!list) return;
  for (auto& b : list->blocks) {
    if (!b) continue;
    SetVariable v;
    auto* name = b->findField("Name");
    auto* type = b->findField("Type");
    v.name = name && name->value.is_string() ? name->value.get<std::string>() : std::string();
    // A missing or non-string Type counts as "Integer"; the value comes from the field named type
    // + "Value", e.g. "FloatValue", and is null when that field is absent.
    v.type = type && type->value.is_string() ? type->value.get<std::string>() : "Integer";
    auto* value = b->findField(v.type + "Value");
    v.value = value ? value->value : Json();
    // Keyed by block id; a repeated id keeps the later block.
    variables_[b->id] = std::move(v);
  }
}

bool VariableSetInstance::makeNamesUnique(const std::string& onlyEntryId) {
  auto* list = getField("Variables");
  if (!list) return false;
  bool renamed = false;
  std::set<std::string> taken;
  std::vector<model::Block*> blocks;
  for (auto& b : list->blocks)
    if (b) blocks.push_back(b.get());
  auto nameOf = [](model::Block* b) {
    auto* f = b->findField("Name");
    return f && f->value.is_string() ? f->value.get<std::string>() : std::string();
  };
  for (auto* b : blocks) {
    const std::string name = nameOf(b);
    const bool checked = onlyEntryId.empty() || b->id == onlyEntryId;
    // An entry is renamed only when it is checked and an earlier entry already holds its name;
    // unchecked entries still reserve theirs.
    if (!checked || !taken.count(name)) {
      taken.insert(name);
      continue;
    }
    // The candidate must avoid every other entry's name, not just earlier ones: for "Speed",
    // "Speed", "Speed (1)" the second becomes "Speed (2)" and the third keeps its name.
    std::set<std::string> all;
    for (auto* other : blocks)
      if (other != b) all.insert(nameOf(other));
    const std::string base = baseName(name);
    std::string candidate;
    // Counts up from 1 and ends because the set of other names is finite; empty names clash too
    // and become " (1)".
    for (int n = 1;; ++n) {
      candidate = base + " (" + std::to_string(n) + ")";
      if (!all.count(candidate)) break;
    }
    log::warn("Variable name \"" + name + "\" was already taken. Renaming to \"" + candidate + "\".");
    // The new name is written through the item repository rather than on the block directly.
    if (auto* f = b->findField("Name")) engine_.itemRepo().setFieldValue(*f, candidate);
    taken.insert(candidate);
    renamed = true;
  }
  return renamed;
}

Task<void> VariableSetInstance::load(InstanceOptions) {
  // No asynchronous work: the instance goes straight to Finished.
  rebuild();
  emit("item:objectUpdated");
  setState(ReadyState::Finished);
  co_return;
}

void VariableSetInstance::updateEvent(const std::string& field, const Json&, const std::string&, const Json&) {
  // An added entry may repeat a name.
  if (field == "Variables") makeNamesUnique();
  rebuild();
  emit("item:objectUpdated");
}

}  // namespace q::engine
