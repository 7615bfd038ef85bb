#include "engine/undo/edit_operations.hpp"

#include "core/log.hpp"
#include "core/math.hpp"
#include "engine/engine.hpp"
#include "engine/scene/scene_graph.hpp"
#include "engine/scene/sg_item.hpp"
#include "platform/event_bus.hpp"
#include "platform/model/content.hpp"
#include "platform/model/item_repo.hpp"

namespace q::engine::undo {

DroppedItem DroppedItem::fromJson(const Json& j) {
  DroppedItem d;
  if (!j.is_object()) return d;
  auto text = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  d.id = text("id");
  d.type = text("type");
  d.packageType = text("packageType");
  return d;
}

Json DroppedItem::toJson() const { return Json{{"id", id}, {"type", type}, {"packageType", packageType}}; }

Json TreeItemDrop::toJson() const {
  Json list = Json::array();
  for (const auto& i : items) list.push_back(i.toJson());
  return Json{{"items", list}, {"targetId", targetId}, {"subNodeId", subNodeId}};
}

Json TreeItemDividerDrop::toJson() const {
  return Json{{"nodeIds", nodeIds}, {"parentId", parentId}, {"index", index ? Json(*index) : Json()}};
}

Json RendererItemDrop::toJson() const {
  return Json{{"item", item.toJson()}, {"target", target ? Json(target->getId()) : Json()}};
}

namespace {

Json transformJson(math::Vec3 p, const math::Quat& q, math::Vec3 s) {
  return Json{{"position", {{"x", p.x}, {"y", p.y}, {"z", p.z}}},
              {"rotation", {{"x", q.x}, {"y", q.y}, {"z", q.z}, {"w", q.w}}},
              {"scale", {{"x", s.x}, {"y", s.y}, {"z", s.z}}}};
}

bool accepts(const model::FieldInstance& f, const std::string& type) {
  const Json& types = f.fieldSpec->linkableTypes;
  if (!types.is_array()) return false;
  for (const auto& t : types)
    if (t.is_string() && t.get<std::string>() == type) return true;
  return false;
}

// The node types a dropped asset becomes, with the field that links it.
struct NodeForType {
  const char* type;
  const char* node;
  const char* field;
};
constexpr NodeForType nodeForType[] = {
    {"Mesh", "Mesh", "Mesh"},
    {"Mesh Collection", "Mesh", "Mesh"},
    {"Audio", "PositionalAudio", "AudioItem"},
    {"Audio Collection", "PositionalAudio", "AudioCollectionItem"},
    {"Particles", "ParticleSystem", "ParticleData"},
    {"Prefab", "Prefab", "Prefab"},
};
// Scene fields a dropped asset sets, with the mode field that shows it.
struct SceneFieldForType {
  const char* type;
  const char* field;
  const char* modeField;
  const char* mode;
};
constexpr SceneFieldForType sceneFieldForType[] = {
    {"Background Shader", "BackgroundShader", "BackgroundMode", "Shader"},
    {"Image", "Background", "BackgroundMode", "Image"},
    {"HDR Image", "Environment", "BackgroundMode", "Environment map"},
    {"Composition", "Composition", "CameraMode", "Composer"},
};

}  // namespace

EditOperations::EditOperations(Engine& engine) : engine_(engine) {
  auto& bus = engine_.eventBus();
  bus.on<TreeItemDividerDrop>(
      [this](const TreeItemDividerDrop& e) { moveTreeItemsToNewParent(e.nodeIds, e.parentId, e.index); }, this);
  bus.on<TreeItemDrop>(
      [this](const TreeItemDrop& e) {
        spawn(engine_.executor(), [](EditOperations* self, TreeItemDrop ev) -> Task<void> {
          co_await self->dropItems(std::move(ev.items), std::move(ev.targetId), std::move(ev.subNodeId));
        }(this, e));
      },
      this);
  bus.on<RendererItemDrop>(
      [this](const RendererItemDrop& e) {
        spawn(engine_.executor(), [](EditOperations* self, RendererItemDrop ev) -> Task<void> {
          co_await self->dropItem(std::move(ev.item), ev.target);
        }(this, e));
      },
      this);
}

EditOperations::~EditOperations() { engine_.eventBus().offAllByOwner(this); }

std::size_t EditOperations::moveTreeItemsToNewParent(const std::vector<std::string>& nodeIds,
                                                     const std::string& newParentId, std::optional<std::size_t> index,
                                                     const std::string& subNodeId) {
  auto& collection = engine_.activeSceneGraphCollection();
  FoundNode parent = collection.findItemById(newParentId);
  if (!parent.node || !parent.node->block()) {
    log::error("Could not find new parent node!");
    return 0;
  }
  model::Block& parentBlock = *parent.node->block();
  std::size_t at = index.value_or(parentBlock.blocks.size());
  std::vector<SgItem*> moving;
  for (const auto& id : nodeIds) {
    FoundNode n = collection.findItemByBlockId(id);
    if (!n.node || !n.node->block() || !n.node->block()->parent) continue;
    // A node cannot go into its own subtree.
    if (parent.node == n.node || parent.node->isDescendantOf(n.node)) continue;
    moving.push_back(n.node);
  }
  auto& repo = engine_.itemRepo();
  std::size_t moved = 0;
  for (SgItem* node : moving) {
    model::Block& block = *node->block();
    const math::Mat4 world = node->getWorldMatrix();
    // Moving within one parent past its own place shifts the later indices.
    std::size_t target = at;
    if (block.parent == &parentBlock) {
      for (std::size_t i = 0; i < parentBlock.blocks.size(); ++i)
        if (parentBlock.blocks[i].get() == &block) {
          if (i < target && target > 0) --target;
          break;
        }
    }
    repo.moveBlock(block, parentBlock, target);
    if (block.parent != &parentBlock) continue;
    at = target + 1;
    ++moved;
    Json sub = subNodeId.empty() ? Json() : Json(subNodeId);
    if (block.subNodeId != sub) repo.setBlockProperty(block, model::BlockProp::subNodeId, sub);
    if (!subNodeId.empty() || node->getParent() != parent.node) continue;
    // local = inverse(new parent's world) x old world: the node stays put.
    math::Mat4 local = parent.node->getWorldMatrix().inverseOrIdentity() * world;
    math::Vec3 p, s;
    math::Quat q;
    local.decompose(p, q, s);
    if (node->getField("Transform")) node->setFieldValue("Transform", transformJson(p, q, s));
  }
  return moved;
}

Task<DropOutcome> EditOperations::dropItems(std::vector<DroppedItem> items, std::string targetId,
                                            std::string subNodeId) {
  SgItem* target = nullptr;
  if (!targetId.empty()) {
    target = engine_.mainSceneGraphCollection().findItemById(targetId).node;
    if (!target) log::warn("Drop target not found: " + targetId);
  }
  DropOutcome last{true, {}};
  for (auto& item : items) {
    DropOutcome o = co_await dropItem(std::move(item), target, subNodeId);
    if (!o.handled) last = o;
  }
  co_return last;
}

Task<DropOutcome> EditOperations::dropItem(DroppedItem item, SgItem* target, std::string subNodeId) {
  log::info("Item was dropped: " + item.toJson().dump() + " on " + (target ? target->getId() : std::string("<none>")));
  if (target) {
    if (item.id == target->getId()) co_return DropOutcome{false, "A node cannot be dropped on itself."};
    std::optional<DropOutcome> handled;
    try {
      handled = co_await nodeOnDrop(target, item, subNodeId);
    } catch (const std::exception& e) {
      log::error(std::string("Error in drop handler: ") + e.what());
      co_return DropOutcome{false, e.what()};
    }
    if (handled) co_return *handled;
  }
  DropOutcome out = co_await dropOnScene(std::move(item), target);
  co_return out;
}

Task<std::optional<DropOutcome>> EditOperations::nodeOnDrop(SgItem* node, DroppedItem item, std::string subNodeId) {
  auto life = node->life();
  model::Block* block = node->block();
  if (!block) co_return std::nullopt;
  auto& repo = engine_.itemRepo();
  if (item.type == "Script") {
    model::PreparedItem* script = nullptr;
    try {
      model::LoadOptions lo;
      script = co_await repo.loadItem(item.id, std::move(lo));
    } catch (const std::exception&) {
      script = nullptr;
    }
    if (!script) {
      log::error("Script could not be loaded: " + item.id);
      co_return std::nullopt;
    }
    if (!*life) co_return DropOutcome{false, "The node went away while the script loaded."};
    repo.createNewScript(*block, std::nullopt, script);
    co_return DropOutcome{true, {}};
  }
  FoundNode dropped = engine_.activeSceneGraphCollection().findItemByBlockId(item.id);
  if (dropped.node) {
    if (node == dropped.node || node->isDescendantOf(dropped.node))
      co_return DropOutcome{false, "A node cannot move into its own subtree."};
    moveTreeItemsToNewParent({item.id}, node->getId(), std::nullopt, subNodeId);
    co_return DropOutcome{true, {}};
  }
  if (item.type == "Image" || item.type == "Material") {
    for (auto& f : block->fields.fields) {
      if (!f.isLink() || !accepts(f, item.type)) continue;
      model::PreparedItem* loaded = nullptr;
      try {
        model::LoadOptions lo;
        loaded = co_await repo.loadItem(item.id, std::move(lo));
      } catch (const std::exception&) {
        loaded = nullptr;
      }
      if (!loaded) co_return DropOutcome{false, "Could not load item: " + item.id};
      if (!*life) co_return DropOutcome{false, "The node went away while the item loaded."};
      repo.setLinkValue(f, loaded);
      co_return DropOutcome{true, {}};
    }
  }
  co_return std::nullopt;
}

Task<DropOutcome> EditOperations::dropOnScene(DroppedItem item, SgItem* target) {
  const std::string type = item.type == "Package" && !item.packageType.empty() ? item.packageType : item.type;
  SceneGraph* graph = engine_.activeSceneGraphCollection().editedSceneGraph();
  model::PreparedItem* scene = graph ? graph->item() : nullptr;
  if (!graph || !scene) co_return DropOutcome{false, "There is no scene to drop into."};
  auto& repo = engine_.itemRepo();
  model::PreparedItem* loaded = nullptr;
  try {
    model::LoadOptions lo;
    loaded = co_await repo.loadItem(item.id, std::move(lo));
  } catch (const std::exception&) {
    loaded = nullptr;
  }
  if (!loaded) {
    log::error("Could not load item: " + item.id);
    co_return DropOutcome{false, "Could not load item: " + item.id};
  }
  for (const auto& n : nodeForType) {
    if (type != n.type) continue;
    log::info(std::string("Creating new scenegraph node of type ") + n.node);
    Json values = Json::object();
    values[n.field] = item.id;
    model::Block* parentBlock = target ? target->block() : nullptr;
    std::string nodeType = n.node;
    SgItem* made = co_await graph->createBlock(nodeType, std::move(values), parentBlock);
    if (!made) co_return DropOutcome{false, std::string("Could not create a ") + n.node + " node."};
    // New blocks start links empty whatever the template says.
    if (auto* f = made->getField(n.field); f && f->value != Json(item.id)) repo.setLinkValue(*f, loaded);
    co_return DropOutcome{true, {}};
  }
  for (const auto& s : sceneFieldForType) {
    if (type != s.type) continue;
    log::info(std::string("Setting scene field ") + s.field);
    auto* field = scene->field(s.field);
    auto* mode = scene->field(s.modeField);
    if (!field) co_return DropOutcome{false, std::string("The scene has no field ") + s.field + "."};
    repo.setLinkValue(*field, loaded);
    if (mode) repo.setFieldValue(*mode, s.mode);
    co_return DropOutcome{true, {}};
  }
  if (type == "Variable Set") {
    if (engine_.project()) {
      log::info("Adding variable set to project");
      co_return DropOutcome{true, {}};
    }
    log::warn("Cannot add variable set because we do not have a project.");
    co_return DropOutcome{false, "Cannot add variable set because we do not have a project."};
  }
  log::info("Sorry, don't know what to do with the dropped item :(");
  co_return DropOutcome{false, "Items of type \"" + type + "\" cannot be dropped here."};
}

}  // namespace q::engine::undo
