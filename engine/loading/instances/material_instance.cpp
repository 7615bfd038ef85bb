/*
 * Builds a render::Material from a material item's fields and keeps it in step with the item.
 * applyFields reads each field with a fallback and recreates the material only when the material
 * type changes. bindChannels attaches loaded textures, with samplers built from each channel's
 * prefixed fields. load and reloadChannels first load the linked pixel and vertex shaders and then
 * the image channels, through the loading manager under instanceId/usage references. release
 * unloads those instances and detaches their update handlers, and a shared alive_ flag lets
 * coroutines and handlers stop once the instance is destroyed.
 */
#include "engine/loading/instances/material_instance.hpp"

#include <cmath>
#include <limits>

#include "core/log.hpp"
#include "engine/loading/instances/code_instances.hpp"
#include "engine/loading/instances/texture_instance.hpp"
#include "engine/loading/loading_manager.hpp"
#include "platform/model/content.hpp"

namespace q::engine {

namespace {

// link is the usage name of the channel's link field. prefix starts the names of its sampler
// fields, e.g. "Albedo" reads AlbedoWrapS, AlbedoWrapT, AlbedoMagFilter, AlbedoMinFilter and
// AlbedoAnisotropy.
struct ChannelDef {
  render::Channel channel;
  const char* link;
  const char* prefix;  // empty: always clamped to the edge
};

// Rows are loaded and bound in this order, while channels_ is indexed by each channel's enum
// value, not by row.
const ChannelDef kChannels[] = {
    {render::Channel::Albedo, "Albedo", "Albedo"},
    {render::Channel::Alpha, "Alpha", "Alpha"},
    {render::Channel::Normal, "Normal", "Normal"},
    {render::Channel::Roughness, "Roughness", "Roughness"},
    {render::Channel::Metalness, "Metalness", "Metalness"},
    {render::Channel::AmbientOcclusion, "AmbientOcclusion", "AmbientOcclusion"},
    {render::Channel::Emissive, "Emissive", "Emissive"},
    {render::Channel::Displacement, "Displacement", "Displacement"},
    {render::Channel::Transmission, "TransmissionMap", "Transmission"},
    {render::Channel::Clearcoat, "ClearcoatMap", "Clearcoat"},
    {render::Channel::ClearcoatNormal, "ClearcoatNormalMap", "ClearcoatNormal"},
    {render::Channel::ClearcoatRoughness, "ClearcoatRoughnessMap", "ClearcoatRoughness"},
    {render::Channel::SheenRoughness, "SheenRoughnessMap", "SheenRoughness"},
    {render::Channel::SheenColor, "SheenColorMap", "SheenColor"},
    {render::Channel::SpecularColor, "SpecularColorMap", "SpecularColor"},
    {render::Channel::SpecularIntensity, "SpecularIntensityMap", "SpecularIntensity"},
    {render::Channel::Thickness, "ThicknessMap", "Thickness"},
    {render::Channel::LightMap, "LightMap", "LightMap"},
    {render::Channel::Specular, "SpecularMap", "Specular"},
    {render::Channel::Gradient, "Gradient", "Gradient"},
    {render::Channel::Matcap, "Matcap", "Matcap"},
    {render::Channel::Environment, "Environment", ""},
};

template <class E>
struct Named {
  const char* name;
  E value;
};

// A linear search for an exact match. On a miss out is left untouched, so callers set their
// default before calling.
template <class E, std::size_t N>
bool lookup(const Named<E> (&table)[N], const std::string& v, E& out) {
  for (const auto& n : table)
    if (v == n.name) {
      out = n.value;
      return true;
    }
  return false;
}

// Used for both source and destination factors; parseBlendFactor filters the one that only a
// source may use.
const Named<render::BlendFactor> kFactors[] = {
    {"Zero", render::BlendFactor::Zero},
    {"One", render::BlendFactor::One},
    {"Source color", render::BlendFactor::SrcColor},
    {"One minus source color", render::BlendFactor::OneMinusSrcColor},
    {"Source alpha", render::BlendFactor::SrcAlpha},
    {"One minus source alpha", render::BlendFactor::OneMinusSrcAlpha},
    {"Destination alpha", render::BlendFactor::DstAlpha},
    {"One minus destination alpha", render::BlendFactor::OneMinusDstAlpha},
    {"Destination color", render::BlendFactor::DstColor},
    {"One minus destination color", render::BlendFactor::OneMinusDstColor},
    {"Source alpha saturate", render::BlendFactor::SrcAlphaSaturate},
};

// Only non-strings fall back; an empty string is returned as it is.
std::string text(const Json& v, const char* fallback) { return v.is_string() ? v.get<std::string>() : fallback; }

// Non-numbers, NaN and infinities give the fallback; everything else is narrowed to float.
float number(const Json& v, float fallback) {
  if (!v.is_number()) return fallback;
  const double d = v.get<double>();
  return std::isfinite(d) ? static_cast<float>(d) : fallback;
}

}  // namespace

bool parseBlending(const std::string& v, render::Blending& out) {
  static const Named<render::Blending> t[] = {{"None", render::Blending::None},
                                              {"Normal", render::Blending::Normal},
                                              {"Additive", render::Blending::Additive},
                                              {"Subtractive", render::Blending::Subtractive},
                                              {"Multiply", render::Blending::Multiply},
                                              {"Custom", render::Blending::Custom}};
  return lookup(t, v, out);
}

// applyFields passes true for BlendSrc and false for BlendDest, so "Source alpha saturate" is
// rejected only as a destination.
bool parseBlendFactor(const std::string& v, render::BlendFactor& out, bool allowSaturate) {
  if (!allowSaturate && v == "Source alpha saturate") return false;
  return lookup(kFactors, v, out);
}

bool parseBlendEquation(const std::string& v, render::BlendEquation& out) {
  static const Named<render::BlendEquation> t[] = {{"Add", render::BlendEquation::Add},
                                                   {"Subtract", render::BlendEquation::Subtract},
                                                   {"Reverse subtract", render::BlendEquation::ReverseSubtract},
                                                   {"Min", render::BlendEquation::Min},
                                                   {"Max", render::BlendEquation::Max}};
  return lookup(t, v, out);
}

bool parseDepthMode(const std::string& v, render::DepthFunc& out) {
  static const Named<render::DepthFunc> t[] = {{"Never", render::DepthFunc::Never},
                                               {"Always", render::DepthFunc::Always},
                                               {"Less", render::DepthFunc::Less},
                                               {"Less/equal", render::DepthFunc::LessEqual},
                                               {"Greater/equal", render::DepthFunc::GreaterEqual},
                                               {"Greater", render::DepthFunc::Greater},
                                               {"Not equal", render::DepthFunc::NotEqual}};
  return lookup(t, v, out);
}

// Example: "Back" maps to Side::Front and "Off" maps to Side::Double.
bool parseCulling(const std::string& v, render::Side& out) {
  // Culling names the faces that are dropped; the renderer's side names those drawn.
  static const Named<render::Side> t[] = {
      {"Front", render::Side::Back}, {"Back", render::Side::Front}, {"Off", render::Side::Double}};
  return lookup(t, v, out);
}

MaterialInstance::~MaterialInstance() { *alive_ = false; }

// An empty prefix (the Environment channel) gets clamp-to-edge wrapping with every other sampler
// setting left at its default. Unknown wrap, filter or anisotropy values are logged and replaced
// by Repeat, Linear or 1.
render::Sampler MaterialInstance::samplerFor(const std::string& prefix) const {
  render::Sampler s;
  if (prefix.empty()) {
    s.wrapS = s.wrapT = render::Wrap::ClampToEdge;
    return s;
  }
  auto wrap = [&](const char* suffix) {
    const std::string v = text(getFieldValue(prefix + suffix), "Repeat");
    if (v == "Repeat") return render::Wrap::Repeat;
    if (v == "Clamp to edge") return render::Wrap::ClampToEdge;
    if (v == "Mirrored repeat") return render::Wrap::MirroredRepeat;
    log::warn("Invalid wrap mode: " + v + ". Defaulting to Repeat.");
    return render::Wrap::Repeat;
  };
  auto filter = [&](const char* suffix) {
    static const Named<render::Filter> t[] = {{"Nearest", render::Filter::Nearest},
                                              {"Nearest, Mipmap nearest", render::Filter::NearestMipmapNearest},
                                              {"Nearest, Mipmap linear", render::Filter::NearestMipmapLinear},
                                              {"Linear", render::Filter::Linear},
                                              {"Linear, Mipmap nearest", render::Filter::LinearMipmapNearest},
                                              {"Linear, Mipmap linear", render::Filter::LinearMipmapLinear}};
    const std::string v = text(getFieldValue(prefix + suffix), "Linear");
    render::Filter f = render::Filter::Linear;
    if (!lookup(t, v, f)) log::warn("Invalid filter model: " + v + ". Defaulting to Linear.");
    return f;
  };
  s.wrapS = wrap("WrapS");
  s.wrapT = wrap("WrapT");
  s.magFilter = filter("MagFilter");
  s.minFilter = filter("MinFilter");
  const std::string a = text(getFieldValue(prefix + "Anisotropy"), "1x");
  // Only these five strings are accepted; std::stoi reads the leading digits, so "16x" gives 16.
  if (a == "1x" || a == "2x" || a == "4x" || a == "8x" || a == "16x") {
    s.anisotropy = std::stoi(a);
  } else {
    log::warn("Invalid anisotropy value: " + a + ". Defaulting to 1x");
    s.anisotropy = 1;
  }
  return s;
}

void MaterialInstance::applyFields() {
  std::string type = text(getFieldValue("MaterialType"), "Physical");
  static const Named<render::MaterialType> kTypes[] = {
      {"Physical", render::MaterialType::Physical}, {"Point", render::MaterialType::Points},
      {"Shader", render::MaterialType::Shader},     {"Basic", render::MaterialType::Basic},
      {"Normal", render::MaterialType::Normal},     {"Toon", render::MaterialType::Toon},
      {"Matcap", render::MaterialType::Matcap},     {"Lambert", render::MaterialType::Lambert},
      {"Phong", render::MaterialType::Phong}};
  render::MaterialType model = render::MaterialType::Physical;
  // For an unknown type the model stays Physical, and type is renamed too, so builtType_ records
  // "Physical".
  if (!lookup(kTypes, type, model)) {
    log::warn("Material type not supported: " + type);
    log::warn("Defaulting to physical material.");
    type = "Physical";
  }
  // A new material is made only for the first build or a change of type; otherwise the same object
  // is updated in place, so whoever holds material_ keeps seeing it.
  if (!material_ || builtType_ != type) {
    material_ = std::make_shared<render::Material>(model);
    builtType_ = type;
  }
  auto& m = *material_;
  m.name = getName();
  auto f = [&](const char* name, float def) { return number(getFieldValue(name), def); };
  auto b = [&](const char* name, bool def) {
    Json v = getFieldValue(name);
    return v.is_boolean() ? v.get<bool>() : def;
  };
  auto vec2 = [&](const char* name) {
    Json v = getFieldValue(name);
    // A non-object gives (1, 1), and any missing or invalid component defaults to 1.
    if (!v.is_object()) return math::Vec2{1, 1};
    return math::Vec2{number(v.value("x", Json(1)), 1), number(v.value("y", Json(1)), 1)};
  };
  const math::Vec3 white{1, 1, 1}, black{0, 0, 0};

  // Common to every model.
  const bool vertexColors = b("VertexColors", false), flat = b("FlatShading", false);
  // Among the common values, only a change to vertexColors or flatShading calls markChanged; the
  // others are simply assigned.
  if (vertexColors != m.vertexColors || flat != m.flatShading) m.markChanged();
  m.vertexColors = vertexColors;
  m.flatShading = flat;
  m.opacity = f("Opacity", 1);
  m.transparent = b("Transparent", false);
  m.alphaTest = f("AlphaTest", 0);
  m.depthTest = b("DepthTest", true);
  m.depthWrite = b("DepthWrite", true);
  m.wireframe = b("Wireframe", false);
  const std::string depth = text(getFieldValue("DepthMode"), "Less/equal");
  // lookup leaves the target untouched on a miss, so an unknown name keeps the material's previous
  // value and only logs an error.
  if (!parseDepthMode(depth, m.depthFunc)) log::error("Material.setDepthMode(): Unknown depth mode: " + depth);
  const std::string blending = text(getFieldValue("Blending"), "Normal");
  if (!parseBlending(blending, m.blending)) log::error("Material.setBlending(): Unknown blend mode: " + blending);
  // Follows the blending just parsed: true for Subtractive and Multiply only.
  m.premultipliedAlpha =
      m.blending == render::Blending::Subtractive || m.blending == render::Blending::Multiply;
  const std::string src = text(getFieldValue("BlendSrc"), "Source alpha");
  if (!parseBlendFactor(src, m.blendSrc, true)) log::error("Material.setBlendSource(): Unknown blend source: " + src);
  const std::string dst = text(getFieldValue("BlendDest"), "One minus source alpha");
  if (!parseBlendFactor(dst, m.blendDst, false)) log::error("Material.setBlendDest(): Unknown blend dest: " + dst);
  const std::string eq = text(getFieldValue("BlendEquation"), "Add");
  if (!parseBlendEquation(eq, m.blendEquation))
    log::error("Material.setBlendEquation(): Unknown blend equation: " + eq);
  const std::string cull = text(getFieldValue("Culling"), "Back");
  if (!parseCulling(cull, m.side)) log::error("Material.setCulling(): Unknown cull mode: " + cull);

  // Model values: unused ones are ignored by the renderer.
  m.color = toColorObjRgb(getFieldValue("DiffuseColor"), white);
  // Basic materials take their color from EmissionColor, replacing the DiffuseColor set on the
  // line above.
  if (type == "Basic") m.color = toColorObjRgb(getFieldValue("EmissionColor"), white);
  m.emissive = toColorObjRgb(getFieldValue("EmissiveColor"), black);
  m.emissiveIntensity = f("EmissiveIntensity", 1);
  m.roughness = f("RoughnessIntensity", 1);
  m.metalness = f("MetalnessIntensity", 1);
  m.lightMapIntensity = f("LightMapIntensity", 1);
  m.aoMapIntensity = f("AmbientOcclusionIntensity", 1);
  m.normalScale = vec2("NormalScale2d");
  m.displacementScale = f("DisplacementScale", 1);
  m.displacementBias = f("DisplacementBias", 0);
  m.envMapIntensity = f("EnvironmentIntensity", 1);
  const std::string normalType = text(getFieldValue("NormalType"), "TangentSpace");
  if (normalType == "TangentSpace")
    m.normalMapType = render::NormalMapType::TangentSpace;
  else if (normalType == "ObjectSpace")
    m.normalMapType = render::NormalMapType::ObjectSpace;
  else
    log::error("Material.setNormalType(): Unknown normal type: " + normalType);
  m.clearcoat = f("ClearcoatLevel", 0);
  m.clearcoatRoughness = f("ClearcoatRoughness", 0);
  m.clearcoatNormalScale = vec2("ClearcoatNormalScale2d");
  m.ior = f("IndexOfRefraction", 1.5f);
  m.reflectivity = f("Reflectivity", 0.5f);
  m.refractionRatio = f("RefractionRatio", 0.98f);
  m.sheenColor = toColorObjRgb(getFieldValue("SheenColor"), white);
  m.sheenRoughness = f("SheenRoughness", 0);
  m.sheen = f("Sheen", 0);
  m.thickness = f("Thickness", 0);
  // 0 (or unset) means no attenuation; the renderer reads 0 as infinite.
  const float att = f("AttenuationDistance", 0);
  // Negative distances are also stored as 0, e.g. -5 gives 0.
  m.attenuationDistance = att > 0 ? att : 0;
  m.attenuationColor = toColorObjRgb(getFieldValue("AttenuationColor"), white);
  m.specularIntensity = f("SpecularIntensity", 1);
  m.specularColor = toColorObjRgb(getFieldValue("SpecularColor"), white);
  m.transmission = f("Transmission", 0);
  m.shininess = f("Shininess", 30);
  // The field is divided by 1000, so the default of 1 gives 0.001.
  m.pointSize = f("PointSize", 1) / 1000;
  m.sizeAttenuation = b("PointSizeAttenuation", true);
  const std::string combine = text(getFieldValue("SurfaceEnvironmentCombination"), "Multiply");
  if (combine == "Multiply")
    m.combine = render::EnvCombine::Multiply;
  else if (combine == "Mix")
    m.combine = render::EnvCombine::Mix;
  else if (combine == "Add")
    m.combine = render::EnvCombine::Add;
  else
    log::error("Material.setCombineMode(): Unknown combine mode: " + combine);

  // Shader code is copied only for the Shader type. A missing shader, or one that is not a
  // ShaderCodeInstance, gives empty text, and markChanged runs only when either text differs.
  if (type == "Shader") {
    auto* ps = dynamic_cast<ShaderCodeInstance*>(pixelShader_.get());
    auto* vs = dynamic_cast<ShaderCodeInstance*>(vertexShader_.get());
    const std::string frag = ps ? ps->getCode() : std::string();
    const std::string vert = vs ? vs->getCode() : std::string();
    if (frag != m.fragmentShader || vert != m.vertexShader) {
      m.fragmentShader = frag;
      m.vertexShader = vert;
      m.markChanged();
    }
  }
  // Channels are bound last so their samplers reflect the field values just read.
  bindChannels();
}

// Only a TextureInstance in a slot supplies a texture; any other instance type leaves the slot
// empty. A sampler is built only when there is a texture. markChanged runs only when a texture
// appears or disappears, so swapping one texture for another or changing only the sampler updates
// the slot without it.
void MaterialInstance::bindChannels() {
  if (!material_) return;
  for (const auto& def : kChannels) {
    auto& slot = material_->channel(def.channel);
    auto* tex = dynamic_cast<TextureInstance*>(channels_[static_cast<int>(def.channel)].get());
    render::TexturePtr texture = tex ? tex->texture() : nullptr;
    render::Sampler sampler = texture ? samplerFor(def.prefix) : render::Sampler{};
    if (slot.texture != texture || !(slot.sampler == sampler)) {
      const bool presence = (slot.texture == nullptr) != (texture == nullptr);
      slot.texture = texture;
      slot.sampler = sampler;
      if (presence) material_->markChanged();
    }
  }
}

// Has no effect until applyFields has created the material.
void MaterialInstance::setUniform(const std::string& name, render::UniformValue value) {
  if (material_) material_->setUniform(name, std::move(value));
}

// Moves the instance out of the slot, detaches every objectUpdated handler recorded for it, and
// then unloads it under instanceId_/usage.
void MaterialInstance::release(std::shared_ptr<ItemInstance>& slot, const std::string& usage) {
  if (!slot) return;
  auto inst = std::move(slot);
  slot.reset();
  for (auto it = channelHandlers_.begin(); it != channelHandlers_.end();) {
    if (it->first == inst.get()) {
      inst->off(it->second);
      it = channelHandlers_.erase(it);
    } else {
      ++it;
    }
  }
  engine_.loadingManager().unload(instanceId_ + "/" + usage, inst.get());
}

// Builds the material from the fields alone, without loading links, so it already exists in the
// Created state.
Task<void> MaterialInstance::create(InstanceOptions) {
  applyFields();
  setState(ReadyState::Created);
  co_return;
}

// Shaders load before channels and both before applyFields, so the Shader type finds its code and
// bindChannels finds its textures.
Task<void> MaterialInstance::load(InstanceOptions) {
  co_await loadShaders();
  co_await loadChannels();
  applyFields();
  emit("item:objectUpdated");
  setState(ReadyState::Finished);
}

Task<void> MaterialInstance::loadShaders() {
  std::shared_ptr<bool> alive = alive_;
  for (int i = 0; i < 2; ++i) {
    const char* usage = i == 0 ? "PixelShader" : "VertexShader";
    auto& slot = i == 0 ? pixelShader_ : vertexShader_;
    model::PreparedItem* item = getLinkItem(usage);
    // An unchanged link keeps its instance; otherwise the old one is released before the new one
    // loads.
    if (slot && slot->getItem() == item) continue;
    release(slot, usage);
    if (!item) continue;
    try {
      InstanceOptions o;
      // The shader has to reach Finished before it is stored, so applyFields copies loaded code
      // and not an empty text.
      o.waitUntilFinished = true;
      Json values;
      auto task = engine_.loadingManager().load(instanceId_ + "/" + usage, item, i == 0 ? "PixelShader" : "VertexShader", o,
                                                std::move(values));
      auto inst = co_await std::move(task);
      // After the await the instance may be gone; the local alive copy is checked before any slot
      // is written.
      if (!*alive || destroyed()) co_return;
      (i == 0 ? pixelShader_ : vertexShader_) = inst;
    } catch (const std::exception& e) {
      log::warn("Material " + getName() + ": shader " + item->name + " could not be loaded: " + e.what());
    }
  }
}

Task<void> MaterialInstance::loadChannels() {
  std::shared_ptr<bool> alive = alive_;
  for (const auto& def : kChannels) {
    auto& slot = channels_[static_cast<int>(def.channel)];
    model::PreparedItem* item = getLinkItem(def.link);
    if (slot && slot->getItem() == item) continue;
    release(slot, def.link);
    if (!item) continue;
    try {
      InstanceOptions o;
      // The link may be an image or a composition. A null result leaves the slot empty, since it
      // was already released above.
      auto task = engine_.loadingManager().loadImageOrComposition(instanceId_ + "/" + def.link, item, o);
      auto inst = co_await std::move(task);
      if (!*alive || destroyed()) co_return;
      if (!inst) continue;
      channels_[static_cast<int>(def.channel)] = inst;
      MaterialInstance* self = this;
      // When the texture instance updates, the channels are rebound. The handler is recorded with
      // its instance so release can detach it.
      channelHandlers_.emplace_back(inst.get(), inst->on("item:objectUpdated", [self, alive](ItemInstance&) {
        if (!*alive) return;
        self->bindChannels();
        self->emit("item:objectUpdated");
      }));
    } catch (const std::exception& e) {
      // The channel keeps what it had; the material stays usable.
      log::warn("Material " + getName() + ": channel " + def.link + " could not be loaded: " + e.what());
    }
  }
  bindChannels();
}

// Takes alive by value and checks it after each await, since the instance can be destroyed while a
// load is suspended.
Task<void> MaterialInstance::reloadChannels(std::shared_ptr<bool> alive, MaterialInstance* self) {
  co_await self->loadShaders();
  if (!*alive || self->destroyed()) co_return;
  co_await self->loadChannels();
  if (!*alive || self->destroyed()) co_return;
  self->applyFields();
  self->emit("item:objectUpdated");
  self->emitContentUpdated();
  self->setState(ReadyState::Finished);
}

// Any link field change reloads shaders and channels in the background. Other fields are
// reapplied, and emitContentUpdated fires only when the material type changed and a new material
// object was made.
void MaterialInstance::updateEvent(const std::string& field, const Json&, const std::string&, const Json&) {
  auto* f = getField(field);
  if (f && f->isLink()) {
    spawn(engine_.executor(), reloadChannels(alive_, this));
    return;
  }
  const std::string before = builtType_;
  applyFields();
  emit("item:objectUpdated");
  if (builtType_ != before) emitContentUpdated();
}

// Lists loaded channels first, then the pixel shader, then the vertex shader.
std::vector<ItemInstance::Dependency> MaterialInstance::dependencies() const {
  std::vector<Dependency> out;
  for (const auto& c : channels_)
    if (c) out.push_back({c.get()});
  if (pixelShader_) out.push_back({pixelShader_.get()});
  if (vertexShader_) out.push_back({vertexShader_.get()});
  return out;
}

// The flag is cleared first so pending loads and channel handlers stop before the slots are
// released.
void MaterialInstance::destroy() {
  *alive_ = false;
  for (const auto& def : kChannels) release(channels_[static_cast<int>(def.channel)], def.link);
  release(pixelShader_, "PixelShader");
  release(vertexShader_, "VertexShader");
  ItemInstance::destroy();
}

}  // namespace q::engine
