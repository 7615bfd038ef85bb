// Material items as render::Material: the shading model by `MaterialType`,
// the field effects of each model, the enumerated state fields, and the
// texture channels from linked Image instances with their sampler fields.
// The custom shader model takes its code from the linked Pixel Shader and
// Vertex Shader items; uniforms as editable custom fields come later.
#pragma once
#include <array>
#include <memory>

#include "engine/loading/item_instance.hpp"
#include "engine/render/material.hpp"

namespace q::engine {

class ShaderCodeInstance;

class MaterialInstance : public ItemInstance {
 public:
  using ItemInstance::ItemInstance;
  ~MaterialInstance() override;
  std::string getType() const override { return "Material"; }
  std::shared_ptr<render::Object3D> getObject() const override { return nullptr; }
  Task<void> create(InstanceOptions options) override;
  Task<void> load(InstanceOptions options) override;
  void destroy() override;
  void updateEvent(const std::string& field, const Json& value, const std::string& type,
                   const Json& oldValue) override;
  std::vector<Dependency> dependencies() const override;

  render::MaterialPtr material() const { return material_; }
  // Applies every field to the live material (a model change makes a new one).
  void applyFields();
  void setUniform(const std::string& name, render::UniformValue value);

  // The sampler of a channel from its prefixed fields (fallbacks logged).
  render::Sampler samplerFor(const std::string& prefix) const;

 private:
  Task<void> loadChannels();
  Task<void> loadShaders();
  static Task<void> reloadChannels(std::shared_ptr<bool> alive, MaterialInstance* self);
  void bindChannels();
  void release(std::shared_ptr<ItemInstance>& slot, const std::string& usage);
  std::vector<std::pair<ItemInstance*, std::uint64_t>> channelHandlers_;

  render::MaterialPtr material_;
  std::string builtType_;
  std::array<std::shared_ptr<ItemInstance>, render::kChannelCount> channels_;
  std::shared_ptr<ItemInstance> pixelShader_, vertexShader_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Field value → render enum tables (shared with nodes that parse the same fields).
bool parseBlending(const std::string& v, render::Blending& out);
bool parseBlendFactor(const std::string& v, render::BlendFactor& out, bool allowSaturate);
bool parseBlendEquation(const std::string& v, render::BlendEquation& out);
bool parseDepthMode(const std::string& v, render::DepthFunc& out);
bool parseCulling(const std::string& v, render::Side& out);

}  // namespace q::engine
