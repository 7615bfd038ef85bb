#include "engine/scene/sg_item.hpp"

#include "engine/render/scene.hpp"
#include "engine/scene/scene_graph.hpp"
#include "platform/model/content.hpp"

namespace q::engine {

SgItem::SgItem(Engine& engine, SceneGraph& graph, model::Block* block, SgItem* parent, std::optional<std::size_t>)
    : engine_(engine), graph_(graph), block_(block), parent_(parent), container_(std::make_shared<render::Group>()) {}

SgItem::~SgItem() = default;

std::string SgItem::getType() const { return block_ ? block_->type : std::string(); }
std::string SgItem::getId() const { return block_ ? block_->id : std::string(); }

bool SgItem::updateEvent(const std::string&, const Json&, const std::string&, const Json&) { return false; }
void SgItem::destroy(bool, bool) { state_ = NodeState::Destroyed; }
math::Box3 SgItem::getBoundingBox() const { return {}; }

}  // namespace q::engine
