#include "engine/loading/item_instance.hpp"

#include "core/ids.hpp"
#include "platform/model/content.hpp"

namespace q::engine {

std::string readyStateName(ReadyState state) {
  switch (state) {
    case ReadyState::Error: return "Error";
    case ReadyState::Destroyed: return "Destroyed";
    case ReadyState::None: return "None";
    case ReadyState::Instantiated: return "Instantiated";
    case ReadyState::Created: return "Created";
    case ReadyState::Alive: return "Alive";
    case ReadyState::Finished: return "Finished";
  }
  return "<unknown(" + std::to_string(static_cast<int>(state)) + ")>";
}

ItemInstance::ItemInstance(Engine& engine, model::PreparedItem* item, LodMode lodMode)
    : engine_(engine), item_(item), instanceId_(ids::newUuid()), lodMode_(lodMode) {}

ItemInstance::~ItemInstance() = default;

std::string ItemInstance::getId() const { return item_ ? item_->id : "<unknownId>"; }
std::string ItemInstance::getName() const { return item_ ? item_->name : std::string(); }

Task<void> ItemInstance::create(InstanceOptions) { co_return; }
Task<void> ItemInstance::load(InstanceOptions) { co_return; }
void ItemInstance::destroy() { state_ = ReadyState::Destroyed; }
Task<void> ItemInstance::increaseLodLevel() { co_return; }

}  // namespace q::engine
