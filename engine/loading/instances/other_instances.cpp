#include "engine/loading/instances/other_instances.hpp"

#include <algorithm>
#include <cmath>

#include "core/log.hpp"
#include "platform/event_bus.hpp"
#include "platform/model/content.hpp"

namespace q::engine {

namespace {

Task<void> refreshThen(std::shared_ptr<bool> alive, LinkedList* list, ItemInstance* owner, std::string event) {
  if (!*alive || owner->destroyed()) co_return;
  co_await list->refresh();
  if (!*alive || owner->destroyed()) co_return;
  owner->emit("item:objectUpdated");
  if (!event.empty()) owner->engine().eventBus().emit(event, owner->getId());
}

}  // namespace

// ---- collections

CollectionInstance::CollectionInstance(Engine& engine, model::PreparedItem* item, LodMode lodMode,
                                       std::string typeName, std::string listName, std::string linkUsage,
                                       std::string updatedEvent)
    : ItemInstance(engine, item, lodMode), typeName_(std::move(typeName)), updatedEvent_(std::move(updatedEvent)) {
  list_ = std::make_unique<LinkedList>(*this, std::move(listName), linkUsage, linkUsage);
  list_->onEntryChanged = [this](LinkedListEntry&, const std::string&) {
    emit("item:objectUpdated");
    if (!updatedEvent_.empty()) engine_.eventBus().emit(updatedEvent_, getId());
  };
}

CollectionInstance::~CollectionInstance() { *alive_ = false; }

Task<void> CollectionInstance::load(InstanceOptions) {
  std::shared_ptr<bool> alive = alive_;
  co_await list_->refresh();
  if (!*alive || destroyed()) co_return;
  emit("item:objectUpdated");
  setState(ReadyState::Finished);
}

void CollectionInstance::updateEvent(const std::string& field, const Json&, const std::string&, const Json&) {
  if (field == list_->listName()) spawn(engine_.executor(), refreshThen(alive_, list_.get(), this, updatedEvent_));
}

std::vector<ItemInstance::Dependency> CollectionInstance::dependencies() const {
  std::vector<Dependency> out;
  list_->addDependencies(out);
  return out;
}

std::vector<CollectionInstance::Entry> CollectionInstance::entries() const {
  std::vector<Entry> out;
  for (auto* e : list_->ordered()) {
    Entry entry;
    if (auto* name = e->block ? e->block->findField("Name") : nullptr; name && name->value.is_string())
      entry.name = name->value.get<std::string>();
    entry.instance = e->instance.get();
    out.push_back(std::move(entry));
  }
  return out;
}

void CollectionInstance::destroy() {
  *alive_ = false;
  list_->clear();
  ItemInstance::destroy();
}

// ---- grid maps

GridMapInstance::GridMapInstance(Engine& engine, model::PreparedItem* item, LodMode lodMode)
    : ItemInstance(engine, item, lodMode) {
  materials_ = std::make_unique<LinkedList>(*this, "MaterialCollections", "MaterialCollection", "MaterialCollection");
  meshes_ = std::make_unique<LinkedList>(*this, "MeshCollections", "MeshCollection", "MeshCollection");
  auto changed = [this](LinkedListEntry&, const std::string&) { emit("item:objectUpdated"); };
  materials_->onEntryChanged = changed;
  meshes_->onEntryChanged = changed;
}

GridMapInstance::~GridMapInstance() { *alive_ = false; }

Task<void> GridMapInstance::load(InstanceOptions) {
  std::shared_ptr<bool> alive = alive_;
  if (filesize() > 0) {
    std::optional<int> own = -1;
    document_ = co_await fetchFile(own);
    if (!*alive || destroyed()) co_return;
  }
  co_await materials_->refresh();
  if (!*alive || destroyed()) co_return;
  co_await meshes_->refresh();
  if (!*alive || destroyed()) co_return;
  setState(ReadyState::Finished);
}

void GridMapInstance::updateEvent(const std::string& field, const Json&, const std::string&, const Json&) {
  if (field == "MaterialCollections") spawn(engine_.executor(), refreshThen(alive_, materials_.get(), this, {}));
  if (field == "MeshCollections") spawn(engine_.executor(), refreshThen(alive_, meshes_.get(), this, {}));
}

std::vector<ItemInstance::Dependency> GridMapInstance::dependencies() const {
  std::vector<Dependency> out;
  materials_->addDependencies(out);
  meshes_->addDependencies(out);
  return out;
}

void GridMapInstance::destroy() {
  *alive_ = false;
  materials_->clear();
  meshes_->clear();
  ItemInstance::destroy();
}

// ---- files kept as bytes

FileInstance::FileInstance(Engine& engine, model::PreparedItem* item, LodMode lodMode, std::string typeName)
    : ItemInstance(engine, item, lodMode), typeName_(std::move(typeName)) {
  if (typeName_ == "GaussianSplats") {
    object_ = std::make_shared<render::Group>();
    object_->name = getName();
  }
}

Task<void> FileInstance::load(InstanceOptions) {
  if (filesize() > 0) {
    std::optional<int> own = -1;
    std::string bytes = co_await fetchFile(own);
    if (destroyed()) {
      log::info("Item was already destroyed. Freeing the " + typeName_ + ".");
      co_return;
    }
    bytes_ = std::move(bytes);
  }
  loaded_ = true;
  setState(ReadyState::Alive);
  emit("item:objectUpdated");
  emitContentUpdated();
  setState(ReadyState::Finished);
}

void FileInstance::destroy() {
  bytes_.clear();
  bytes_.shrink_to_fit();
  if (object_) object_->clear();
  ItemInstance::destroy();
}

PlaceholderInstance::PlaceholderInstance(Engine& engine, model::PreparedItem* item, LodMode lodMode,
                                         std::string typeName)
    : ItemInstance(engine, item, lodMode), typeName_(std::move(typeName)) {}

// ---- canvas textures

Task<void> CanvasTextureInstance::create(InstanceOptions) {
  auto size = [&](const char* name) {
    Json v = getFieldValue(name);
    if (!v.is_number() || !std::isfinite(v.get<double>())) return 1000;
    return std::clamp(static_cast<int>(v.get<double>()), 1, 8192);
  };
  width_ = size("Width");
  height_ = size("Height");
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width_) * height_ * 4, 0);
  texture_ = render::Texture::fromRgba8(width_, height_, std::move(pixels), true);
  texture_->generateMipmaps = false;
  texture_->name = getName();
  setState(ReadyState::Finished);
  co_return;
}

void CanvasTextureInstance::destroy() {
  texture_.reset();
  ItemInstance::destroy();
}

}  // namespace q::engine
