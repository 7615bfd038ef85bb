#include "engine/player/player.hpp"

namespace q::engine {

Player::Player(Engine& engine, SceneGraphCollection& collection) : engine_(engine), collection_(collection) {}
Player::~Player() = default;

}  // namespace q::engine
