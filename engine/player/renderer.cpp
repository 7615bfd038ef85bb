#include "engine/player/renderer.hpp"

#include "engine/render/renderer.hpp"
#include "engine/render/scene.hpp"

namespace q::engine {

Renderer::Renderer(Engine& engine) : engine_(engine) {}
Renderer::~Renderer() = default;

}  // namespace q::engine
