/*
 * Builds a ModelInstance from loader ModelData in a fixed order. Materials come first, so material
 * indices line up. Then it makes one Group per node with its TRS, links parents to children, and
 * builds skeletons over those node objects. Last, each node gets its meshes, camera and light as
 * children. The anonymous Converter holds the source model, the options and the instance being
 * filled, and caches textures by image and colour space, so an image shared by several slots
 * uploads once. Any out-of-range reference or inconsistent primitive aborts the whole conversion
 * through fail(), which returns null with a message, while images that can't be used only add
 * warnings.
 */
#include "engine/render/model_convert.hpp"

#include <algorithm>
#include <cmath>
#include <map>

namespace q::render {

namespace {

using loaders::ModelData;

// Any value other than ClampToEdge or MirroredRepeat, including Repeat itself, falls through to
// Repeat.
Wrap wrapOf(loaders::WrapMode w) {
  switch (w) {
    case loaders::WrapMode::ClampToEdge: return Wrap::ClampToEdge;
    case loaders::WrapMode::MirroredRepeat: return Wrap::MirroredRepeat;
    default: return Wrap::Repeat;
  }
}
// Any mode not listed, including LinearMipmapLinear, falls through to trilinear filtering.
Filter filterOf(loaders::FilterMode f) {
  switch (f) {
    case loaders::FilterMode::Nearest: return Filter::Nearest;
    case loaders::FilterMode::Linear: return Filter::Linear;
    case loaders::FilterMode::NearestMipmapNearest: return Filter::NearestMipmapNearest;
    case loaders::FilterMode::LinearMipmapNearest: return Filter::LinearMipmapNearest;
    case loaders::FilterMode::NearestMipmapLinear: return Filter::NearestMipmapLinear;
    default: return Filter::LinearMipmapLinear;
  }
}

// glTF's texture transform (offset * rotation * scale, v pointing down)
// expressed for our flipped v: F * M * F with F(u, v) = (u, 1 - v).
void transformOf(const loaders::TextureTransform& t, Mat3* out) {
  // Builds M = T * R * S in column-major order: columns 0 and 1 hold the rotated, scaled u and v
  // axes, and column 2 holds the offset.
  float c = std::cos(t.rotation), s = std::sin(t.rotation);
  Mat3 m;
  // Column-major: rotation [[c, s], [-s, c]] (rows) scaled per column.
  m.m[0] = c * t.scale[0];
  m.m[1] = -s * t.scale[0];
  m.m[2] = 0;
  m.m[3] = s * t.scale[1];
  m.m[4] = c * t.scale[1];
  m.m[5] = 0;
  m.m[6] = t.offset[0];
  m.m[7] = t.offset[1];
  m.m[8] = 1;
  // m[4] = -1 negates v and m[7] = 1 adds the 1, giving F for (u, v) -> (u, 1 - v). F is its own
  // inverse, so F * M * F applies M in glTF space and maps back to ours. Example: a glTF offset of
  // (0, 0.25) becomes (0, -0.25) here, since v' -> 1 - v' + 0.25 -> v' - 0.25.
  Mat3 f;
  f.m[4] = -1;
  f.m[7] = 1;
  *out = f * m * f;
}

// Per-conversion state: references to the source model, the options and the instance being filled,
// plus a texture cache that lives only for one convertModel call.
struct Converter {
  const ModelData& model;
  const ConvertOptions& options;
  ModelInstance& inst;
  // Keyed by (image index, sRGB), so an image used both as colour and as data gets two textures.
  // Failed loads are stored as null too, so each key is tried and warned about once.
  std::map<std::pair<int, bool>, TexturePtr> textures;

  // Returns the cached or newly created texture, or null for an out-of-range index or an image
  // that can't be made into a texture. Failures become instance warnings, not errors.
  TexturePtr texture(int image, bool srgb) {
    if (image < 0 || size_t(image) >= model.images.size()) return nullptr;
    auto key = std::make_pair(image, srgb);
    if (auto it = textures.find(key); it != textures.end()) return it->second;
    const loaders::ImageData& im = model.images[image];
    TexturePtr t;
    std::string err;
    // Float images are expanded to RGBA with alpha fixed at 1. Channel c reads source channel
    // min(c, channels - 1), so one channel g gives (g, g, g, 1) and two channels (a, b) give (a,
    // b, b, 1). The srgb flag plays no part on this path.
    if (im.isFloat()) {
      size_t n = size_t(im.width) * im.height;
      // Needs 1 to 4 channels and exactly width * height * channels floats; otherwise t stays null
      // and the size warning below is recorded.
      if (im.channels >= 1 && im.channels <= 4 && im.pixelsFloat.size() == n * im.channels) {
        std::vector<float> rgba(n * 4, 1.0f);
        for (size_t i = 0; i < n; ++i)
          for (int c = 0; c < 3; ++c) rgba[i * 4 + c] = im.pixelsFloat[i * im.channels + std::min(c, im.channels - 1)];
        t = Texture::fromFloatRgba(im.width, im.height, std::move(rgba));
      }
      if (!t) err = "float image size does not match its pixels";
    } else if (im.decoded()) {
      t = Texture::fromPixels(im.width, im.height, im.channels, im.pixels.data(), im.pixels.size(), srgb, &err);
    } else {
      err = "image is not decoded";
    }
    // The warning names both the image index and the image name; a name is only copied onto a
    // texture that exists.
    if (!t) inst.warnings.push_back("image " + std::to_string(image) + " (" + im.name + ") skipped: " + err);
    else t->name = im.name;
    textures[key] = t;
    return t;
  }

  // Fills one material channel from a texture reference. An invalid reference, or a texture that
  // failed to load, leaves the channel as it was, so only the material factor applies.
  void slot(Material& m, Channel c, const loaders::TextureRef& ref, bool srgb) {
    if (!ref.valid()) return;
    TexturePtr t = texture(ref.image, srgb);
    if (!t) return;
    TextureSlot& s = m.channel(c);
    s.texture = t;
    s.sampler.wrapS = wrapOf(ref.sampler.wrapS);
    s.sampler.wrapT = wrapOf(ref.sampler.wrapT);
    s.sampler.magFilter = filterOf(ref.sampler.magFilter);
    s.sampler.minFilter = filterOf(ref.sampler.minFilter);
    // Anisotropy below 1, such as 0, becomes 1, and values above 16 are capped at 16.
    s.sampler.anisotropy = std::clamp(int(ref.sampler.anisotropy), 1, 16);
    // Only texCoord 1 selects the second UV set; 0 and any other value, such as 2, use the first.
    s.uvSet = ref.texCoord == 1 ? 1 : 0;
    if (ref.transform) {
      // The transform's own texCoord overrides the reference's choice when it isn't negative.
      if (ref.transform->texCoord >= 0) s.uvSet = ref.transform->texCoord == 1 ? 1 : 0;
      Mat3 mm;
      transformOf(*ref.transform, &mm);
      s.transform.explicitMatrix = mm;
    }
  }

  // Unlit materials become Basic and all others Physical. Factors are copied as given, and the
  // alpha mode chooses between blending, alpha testing or forced full opacity.
  MaterialPtr material(const loaders::MaterialData& d) {
    auto m = std::make_shared<Material>(d.unlit ? MaterialType::Basic : MaterialType::Physical);
    m->name = d.name;
    m->color = {d.baseColorFactor[0], d.baseColorFactor[1], d.baseColorFactor[2]};
    m->opacity = d.baseColorFactor[3];
    m->metalness = d.metallicFactor;
    m->roughness = d.roughnessFactor;
    m->emissive = {d.emissiveFactor[0], d.emissiveFactor[1], d.emissiveFactor[2]};
    m->emissiveIntensity = d.emissiveStrength;
    m->side = d.doubleSided ? Side::Double : Side::Front;
    if (d.alphaMode == loaders::AlphaMode::Blend) {
      m->transparent = true;
      // Blended surfaces don't write depth, so surfaces behind them still draw.
      m->depthWrite = false;
    } else if (d.alphaMode == loaders::AlphaMode::Mask) {
      // Clamped to at least 1e-4, so a cutoff of 0 still leaves alphaTest above zero; that is the
      // test the shader builders use to turn on alpha testing.
      m->alphaTest = std::max(d.alphaCutoff, 1e-4f);
    } else {
      m->opacity = 1;  // opaque ignores alpha
    }
    slot(*m, Channel::Albedo, d.baseColorTexture, true);
    // Both channels get the same packed texture; the shared cache key returns one texture object
    // for the two calls.
    slot(*m, Channel::Roughness, d.metallicRoughnessTexture, false);
    slot(*m, Channel::Metalness, d.metallicRoughnessTexture, false);
    slot(*m, Channel::Normal, d.normalTexture, false);
    // The scale is set whenever the reference is valid, even if its texture failed to load.
    if (d.normalTexture.valid()) m->normalScale = {d.normalTexture.scale, d.normalTexture.scale};
    slot(*m, Channel::AmbientOcclusion, d.occlusionTexture, false);
    if (d.occlusionTexture.valid()) m->aoMapIntensity = d.occlusionTexture.scale;
    slot(*m, Channel::Emissive, d.emissiveTexture, true);
    // Called once every field and slot is set, so the change is signalled for the finished
    // material.
    m->markChanged();
    return m;
  }

  // Expands strips and fans into a plain triangle list, giving non-indexed primitives the sequence
  // 0..n-1 first. Fewer than three indices, or any other mode, give an empty list.
  static std::vector<uint32_t> triangulate(const loaders::PrimitiveData& p) {
    std::vector<uint32_t> src = p.indices;
    if (src.empty())
      for (uint32_t i = 0; i < p.positions.size(); ++i) src.push_back(i);
    std::vector<uint32_t> out;
    if (p.mode == loaders::PrimitiveMode::TriangleStrip) {
      for (size_t i = 2; i < src.size(); ++i) {
        // Odd triangles swap their first two vertices so each keeps the strip's winding: indices
        // 0,1,2,3 give (0,1,2) and (2,1,3).
        if (i % 2 == 0) out.insert(out.end(), {src[i - 2], src[i - 1], src[i]});
        else out.insert(out.end(), {src[i - 1], src[i - 2], src[i]});
      }
    } else if (p.mode == loaders::PrimitiveMode::TriangleFan) {
      // Each triangle pivots on the first vertex: 0,1,2,3 gives (0,1,2) and (0,2,3).
      for (size_t i = 2; i < src.size(); ++i) out.insert(out.end(), {src[0], src[i - 1], src[i]});
    }
    return out;
  }

  // Null with error when the primitive's arrays disagree.
  GeometryPtr geometry(const loaders::PrimitiveData& p, std::string* error) {
    size_t n = p.positions.size();
    // An attribute may be absent (size 0), but if present it needs exactly one entry per position.
    auto check = [&](size_t size, const char* what) {
      if (size != 0 && size != n) {
        *error = std::string("model: primitive attribute ") + what + " does not match the vertex count";
        return false;
      }
      return true;
    };
    if (!check(p.normals.size(), "normals") || !check(p.uvs.size(), "uvs") || !check(p.uv2.size(), "uv2") ||
        !check(p.colors.size(), "colors") || !check(p.joints.size(), "joints") || !check(p.weights.size(), "weights"))
      return nullptr;
    auto g = std::make_shared<Geometry>();
    std::vector<float> v;
    v.reserve(n * 3);
    // Each attribute is flattened into its own float array; positions take 3 floats per vertex.
    for (auto& x : p.positions) v.insert(v.end(), x.begin(), x.end());
    g->setAttribute(Attrib::Position, std::move(v), 3);
    if (!p.normals.empty()) {
      std::vector<float> a;
      for (auto& x : p.normals) a.insert(a.end(), x.begin(), x.end());
      g->setAttribute(Attrib::Normal, std::move(a), 3);
    }
    auto uvs = [&](const std::vector<loaders::Vec2>& src, Attrib at) {
      if (src.empty()) return;
      std::vector<float> a;
      a.reserve(src.size() * 2);
      // v is flipped to the bottom-origin convention: a glTF uv of (0.2, 0.1) becomes (0.2, 0.9).
      for (auto& x : src) a.insert(a.end(), {x[0], 1.0f - x[1]});
      g->setAttribute(at, std::move(a), 2);
    };
    uvs(p.uvs, Attrib::Uv);
    uvs(p.uv2, Attrib::Uv2);
    if (!p.colors.empty()) {
      std::vector<float> a;
      for (auto& x : p.colors) a.insert(a.end(), x.begin(), x.end());
      g->setAttribute(Attrib::Color, std::move(a), 4);
    }
    // Skinning attributes are set only when both joints and weights exist; joint indices are
    // stored as floats in a 4-wide attribute.
    if (!p.joints.empty() && !p.weights.empty()) {
      std::vector<float> j, w;
      for (auto& x : p.joints) j.insert(j.end(), {float(x[0]), float(x[1]), float(x[2]), float(x[3])});
      for (auto& x : p.weights) w.insert(w.end(), x.begin(), x.end());
      g->setAttribute(Attrib::SkinIndex, std::move(j), 4);
      g->setAttribute(Attrib::SkinWeight, std::move(w), 4);
    }
    // Strips and fans are triangulated here. Other modes keep their indices, which are empty when
    // the primitive isn't indexed.
    if (p.mode == loaders::PrimitiveMode::TriangleStrip || p.mode == loaders::PrimitiveMode::TriangleFan)
      g->index = triangulate(p);
    else
      g->index = p.indices;
    for (size_t t = 0; t < p.targets.size(); ++t) {
      const auto& td = p.targets[t];
      MorphTarget mt;
      mt.name = "target" + std::to_string(t);
      // Displacements are zero-filled, so a target whose position count differs from the vertex
      // count moves nothing. Normals are added only when their count matches.
      mt.positions.assign(n * 3, 0.0f);
      if (td.positions.size() == n)
        for (size_t i = 0; i < n; ++i)
          for (int c = 0; c < 3; ++c) mt.positions[i * 3 + c] = td.positions[i][c];
      if (td.normals.size() == n) {
        mt.normals.resize(n * 3);
        for (size_t i = 0; i < n; ++i)
          for (int c = 0; c < 3; ++c) mt.normals[i * 3 + c] = td.normals[i][c];
      }
      g->morphTargets.push_back(std::move(mt));
    }
    std::string verr;
    // The geometry's own consistency check runs last; its message gets the same prefix as the
    // attribute-count errors above.
    if (!g->validate(&verr)) {
      *error = "model: " + verr;
      return nullptr;
    }
    bool triangles = p.mode == loaders::PrimitiveMode::Triangles || p.mode == loaders::PrimitiveMode::TriangleStrip ||
                     p.mode == loaders::PrimitiveMode::TriangleFan;
    // Normals are computed only for triangle modes that lack them; points and lines keep none.
    if (!g->has(Attrib::Normal) && triangles) g->computeVertexNormals();
    g->computeBounds();
    return g;
  }
};

}  // namespace

std::shared_ptr<ModelInstance> convertModel(const loaders::ModelData& model, std::string* error,
                                            const ConvertOptions& options) {
  // Writes the message only when the caller passed an error string. Each early return drops the
  // partly built instance.
  auto fail = [&](const std::string& m) -> std::shared_ptr<ModelInstance> {
    if (error) *error = m;
    return nullptr;
  };
  auto inst = std::make_shared<ModelInstance>();
  // The converter holds references to model, options and *inst, and adds its image warnings to the
  // instance.
  Converter cv{model, options, *inst, {}};
  inst->root = std::make_shared<Group>();
  inst->root->name = model.name;
  // Converted before any node, so inst->materials is indexed exactly like model.materials, which
  // primitive material indices rely on.
  for (const auto& md : model.materials) inst->materials.push_back(cv.material(md));
  MaterialPtr fallback;
  // Created on first use and then shared by every primitive that has no material.
  auto defaultMaterial = [&]() {
    if (!fallback) {
      fallback = std::make_shared<Material>(MaterialType::Physical);
      fallback->name = "default";
    }
    return fallback;
  };

  size_t nn = model.nodes.size();
  inst->nodes.resize(nn);
  inst->meshes.resize(nn);
  // The first pass creates all node objects, so the second pass can link children that appear
  // later in the list.
  for (size_t i = 0; i < nn; ++i) {
    const auto& nd = model.nodes[i];
    auto o = std::make_shared<Group>();
    o->name = nd.name;
    o->position = {nd.translation[0], nd.translation[1], nd.translation[2]};
    // The rotation is normalized, so a non-unit quaternion from the data still gives a pure
    // rotation.
    o->quaternion = Quat{nd.rotation[0], nd.rotation[1], nd.rotation[2], nd.rotation[3]}.normalized();
    o->scale = {nd.scale[0], nd.scale[1], nd.scale[2]};
    inst->nodes[i] = o;
  }
  for (size_t i = 0; i < nn; ++i) {
    for (int c : model.nodes[i].children) {
      if (c < 0 || size_t(c) >= nn) return fail("model: node " + std::to_string(i) + " has an unknown child");
      // A false result from add means the link would form a cycle, which aborts the conversion.
      if (!inst->nodes[i]->add(inst->nodes[c])) return fail("model: node hierarchy has a cycle");
    }
  }
  // Skeletons over node objects.
  for (const auto& sd : model.skins) {
    auto sk = std::make_shared<Skeleton>();
    // Bones are the node objects themselves, so posing nodes moves the skeleton directly.
    for (size_t j = 0; j < sd.joints.size(); ++j) {
      int n = sd.joints[j];
      if (n < 0 || size_t(n) >= nn) return fail("model: skin joint out of range");
      sk->bones.push_back(inst->nodes[n]);
      Mat4 ibm;
      // Joints past the end of inverseBindMatrices keep a default-constructed Mat4.
      if (j < sd.inverseBindMatrices.size()) std::copy(sd.inverseBindMatrices[j].begin(), sd.inverseBindMatrices[j].end(), ibm.m);
      sk->boneInverses.push_back(ibm);
    }
    inst->skeletons.push_back(sk);
  }
  // Meshes, cameras, lights.
  for (size_t i = 0; i < nn; ++i) {
    const auto& nd = model.nodes[i];
    if (nd.mesh >= 0) {
      if (size_t(nd.mesh) >= model.meshes.size()) return fail("model: node mesh out of range");
      const auto& md = model.meshes[nd.mesh];
      // The node's own morph weights take precedence over the mesh's defaults.
      const std::vector<float>& weights = nd.weights.empty() ? md.weights : nd.weights;
      for (const auto& prim : md.primitives) {
        std::string err;
        GeometryPtr g = cv.geometry(prim, &err);
        if (!g) return fail(err);
        MaterialPtr mat;
        if (prim.material >= 0) {
          if (size_t(prim.material) >= inst->materials.size()) return fail("model: primitive material out of range");
          mat = inst->materials[prim.material];
        } else {
          mat = defaultMaterial();
        }
        // Sets the flag on the shared material, so every other primitive using it also has vertex
        // colours turned on.
        if (g->has(Attrib::Color) && !mat->vertexColors) {
          mat->vertexColors = true;
          mat->markChanged();
        }
        std::shared_ptr<Mesh> mesh;
        switch (prim.mode) {
          case loaders::PrimitiveMode::Points: {
            // Points and lines get a material of their own that takes only the colour from the
            // source material, not its textures or other factors.
            auto pm = std::make_shared<Material>(MaterialType::Points);
            pm->color = mat->color;
            pm->sizeAttenuation = false;
            pm->vertexColors = g->has(Attrib::Color);
            mesh = std::make_shared<Points>(g, pm);
            break;
          }
          case loaders::PrimitiveMode::Lines:
          case loaders::PrimitiveMode::LineLoop:
          case loaders::PrimitiveMode::LineStrip: {
            auto lm = std::make_shared<Material>(MaterialType::Line);
            lm->color = mat->color;
            lm->vertexColors = g->has(Attrib::Color);
            auto mode = prim.mode == loaders::PrimitiveMode::Lines      ? Lines::Mode::Segments
                        : prim.mode == loaders::PrimitiveMode::LineLoop ? Lines::Mode::Loop
                                                                        : Lines::Mode::Strip;
            mesh = std::make_shared<Lines>(g, lm, mode);
            break;
          }
          default:
            mesh = std::make_shared<Mesh>(g, mat);
            break;
        }
        mesh->name = md.name;
        mesh->castShadow = options.castShadow;
        mesh->receiveShadow = options.receiveShadow;
        if (!g->morphTargets.empty()) {
          mesh->morphTargetInfluences.assign(g->morphTargets.size(), 0.0f);
          // Influences start at 0. Extra weights are ignored and missing ones stay 0: 3 targets
          // with weights {0.5} give {0.5, 0, 0}.
          for (size_t w = 0; w < weights.size() && w < g->morphTargets.size(); ++w) mesh->morphTargetInfluences[w] = weights[w];
        }
        // Only plain meshes are skinned; points or lines on a skinned node get no skeleton.
        if (nd.skin >= 0 && g->has(Attrib::SkinIndex) && mesh->type() == ObjectType::Mesh) {
          if (size_t(nd.skin) >= inst->skeletons.size()) return fail("model: node skin out of range");
          auto& sk = inst->skeletons[nd.skin];
          // Joint indices must address the skeleton's bones.
          const auto& ji = g->attr(Attrib::SkinIndex).data;
          // Each joint index is checked against the bone count, so an out-of-range joint aborts
          // the conversion instead of being drawn.
          for (float j : ji)
            if (j < 0 || size_t(j) >= sk->bones.size()) return fail("model: skin joint index out of range");
          mesh->bind(sk, Mat4{});
          mesh->skinIgnoresMeshTransform = true;
        }
        inst->nodes[i]->add(mesh);
        inst->meshes[i].push_back(mesh);
      }
    }
    // Unlike meshes, an out-of-range camera or light index is skipped without failing.
    if (nd.camera >= 0 && size_t(nd.camera) < model.cameras.size()) {
      const auto& cd = model.cameras[nd.camera];
      std::shared_ptr<Camera> cam;
      // A zfar of 0 or below becomes 1000, and for perspective cameras an aspect ratio of 0 or
      // below becomes 1.
      if (cd.type == loaders::CameraData::Type::Orthographic)
        cam = std::make_shared<OrthographicCamera>(-cd.xmag, cd.xmag, cd.ymag, -cd.ymag, cd.znear,
                                                   cd.zfar > 0 ? cd.zfar : 1000);
      else
        cam = std::make_shared<PerspectiveCamera>(radToDeg(cd.yfov), cd.aspectRatio > 0 ? cd.aspectRatio : 1,
                                                  cd.znear, cd.zfar > 0 ? cd.zfar : 1000);
      cam->name = cd.name;
      inst->nodes[i]->add(cam);
    }
    if (nd.light >= 0 && size_t(nd.light) < model.lights.size()) {
      const auto& ld = model.lights[nd.light];
      Vec3 c{ld.color[0], ld.color[1], ld.color[2]};
      // Lights shine down their node's -z axis: aim them at a child target.
      auto target = std::make_shared<Group>();
      // One unit down the node's -z axis, so rotating the node aims the directional or spot light.
      target->position = {0, 0, -1};
      std::shared_ptr<Light> light;
      if (ld.type == loaders::LightData::Type::Directional) {
        auto d = std::make_shared<DirectionalLight>(c, ld.intensity);
        d->position = {0, 0, 0};
        d->target = target;
        light = d;
      } else if (ld.type == loaders::LightData::Type::Spot) {
        // The fifth argument is 1 - inner / outer: inner 0.3 and outer 0.6 give 0.5. An outer
        // angle of 0 skips the division and gives 0.
        auto s = std::make_shared<SpotLight>(c, ld.intensity, ld.range, ld.outerConeAngle,
                                             ld.outerConeAngle > 0 ? 1 - ld.innerConeAngle / ld.outerConeAngle : 0, 2);
        s->position = {0, 0, 0};
        s->target = target;
        light = s;
      } else {
        // Point lights get no target, though the target child is still added below.
        light = std::make_shared<PointLight>(c, ld.intensity, ld.range, 2);
      }
      light->name = ld.name;
      inst->nodes[i]->add(light);
      inst->nodes[i]->add(target);
    }
  }
  // Listed scene roots hang under root; nodes outside their trees are not reachable from root.
  for (int r : model.sceneRoots) {
    if (r < 0 || size_t(r) >= nn) return fail("model: scene root out of range");
    inst->root->add(inst->nodes[r]);
  }
  // With no scene roots listed, every parentless node becomes a root.
  if (model.sceneRoots.empty()) {
    for (size_t i = 0; i < nn; ++i)
      if (!inst->nodes[i]->parent()) inst->root->add(inst->nodes[i]);
  }
  // Loader warnings follow the converter's own image warnings.
  for (const auto& w : model.warnings) inst->warnings.push_back(w);
  return inst;
}

// ---- animation ----

void applyPose(ModelInstance& inst, const std::vector<loaders::NodePose>& poses) {
  // Poses beyond the instance's nodes, and nodes beyond the poses, are left alone.
  const size_t n = std::min(poses.size(), inst.nodes.size());
  for (size_t i = 0; i < n; ++i) {
    const loaders::NodePose& p = poses[i];
    Object3D& o = *inst.nodes[i];
    o.position = toVec3(p.translation);
    o.quaternion = toQuat(p.rotation).normalized();
    o.scale = toVec3(p.scale);
    if (!p.weights.empty()) {
      for (auto& mesh : inst.meshes[i]) {
        // Copies only as many weights as both sides have; any remaining influences keep their
        // values.
        size_t k = std::min(p.weights.size(), mesh->morphTargetInfluences.size());
        std::copy(p.weights.begin(), p.weights.begin() + k, mesh->morphTargetInfluences.begin());
      }
    }
  }
}

}  // namespace q::render
