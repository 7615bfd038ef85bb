// ModelData -> glTF 2.0 (GLB, or .gltf with everything embedded) through
// tinygltf's serializer. The data is checked first, so a writer never emits a
// file that our own loader would refuse.
#include "engine/loaders/tinygltf.hpp"

#include <draco/compression/encode.h>
#include <draco/mesh/mesh.h>

#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>
#include <set>
#include <stdexcept>

#include "engine/loaders/detail.hpp"
#include "engine/loaders/loaders.hpp"

namespace q::loaders {
namespace {

// Every check in the writer reports through this type via fail; writeGltf catches it and turns the
// message into a failed LoadResult, so nothing thrown while building escapes the public function.
struct WriteError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
[[noreturn]] void fail(const std::string& msg) { throw WriteError(msg); }

// Recursively turns parsed JSON into tinygltf's Value tree so node extras can be attached. Signed
// and unsigned integers both go through int64 and then int. Null and any other kind become an
// empty Value.
tinygltf::Value toValue(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::boolean: return tinygltf::Value(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return tinygltf::Value(int(j.get<std::int64_t>()));
    case nlohmann::json::value_t::number_float: return tinygltf::Value(j.get<double>());
    case nlohmann::json::value_t::string: return tinygltf::Value(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      tinygltf::Value::Array a;
      for (const auto& e : j) a.push_back(toValue(e));
      return tinygltf::Value(std::move(a));
    }
    case nlohmann::json::value_t::object: {
      tinygltf::Value::Object o;
      for (auto it = j.begin(); it != j.end(); ++it) o[it.key()] = toValue(it.value());
      return tinygltf::Value(std::move(o));
    }
    default: return tinygltf::Value();
  }
}

// Wraps a double so float fields placed inside extension objects become JSON numbers.
tinygltf::Value number(double d) { return tinygltf::Value(d); }

// One-shot converter from ModelData to a tinygltf model. It keeps a reference to the input, so the
// ModelData must outlive it, and build() moves out_ away, so build() is called once per Writer.
class Writer {
 public:
  Writer(const ModelData& m, bool draco) : in_(m), draco_(draco) {}

  // Each stage pushes exactly one output element per input element, in input order. That is why
  // indices stored in ModelData (image, material, mesh, node) can be copied straight into the
  // output without remapping. validate() runs first so a failure throws before anything is built.
  tinygltf::Model build() {
    validate();
    out_.asset.version = "2.0";
    // Buffer 0 is created up front because view() appends every binary blob (vertices, indices,
    // images, Draco payloads, animation keys) to it.
    out_.buffers.emplace_back();
    images();
    materials();
    meshes();
    skins();
    cameras();
    lights();
    nodes();
    animations();
    tinygltf::Scene scene;
    scene.name = in_.name;
    // Root indices are copied unchanged; they stay valid because nodes() emits nodes in the same
    // order.
    scene.nodes = in_.sceneRoots;
    out_.scenes.push_back(std::move(scene));
    out_.defaultScene = 0;
    // A model with no geometry, images, skins or animations leaves the buffer empty, and it is
    // dropped rather than written as a zero-length buffer.
    if (out_.buffers[0].data.empty()) out_.buffers.clear();
    // The sets keep each extension name once, and in sorted order.
    for (auto& e : used_) out_.extensionsUsed.push_back(e);
    for (auto& e : required_) out_.extensionsRequired.push_back(e);
    return std::move(out_);
  }

 private:
  // -1 means "none" and passes. Anything below -1, or at or past size, fails. For example, with
  // size 3 the values -1, 0, 1 and 2 pass, while 3 and -2 fail.
  void checkIndex(int i, std::size_t size, const std::string& what) {
    if (i < -1 || (i >= 0 && std::size_t(i) >= size)) fail(what + " " + std::to_string(i) + " does not exist");
  }

  // Throws at the first problem through fail. It touches nothing in out_, so a failed write leaves
  // no partial model behind.
  void validate() {
    for (std::size_t i = 0; i < in_.materials.size(); ++i) {
      const auto& m = in_.materials[i];
      // All five texture slots of a material must name an existing image or -1.
      for (const auto* t : {&m.baseColorTexture, &m.metallicRoughnessTexture, &m.normalTexture, &m.occlusionTexture, &m.emissiveTexture}) {
        checkIndex(t->image, in_.images.size(), "Material " + std::to_string(i) + ": image");
      }
    }
    for (std::size_t i = 0; i < in_.meshes.size(); ++i) {
      for (std::size_t k = 0; k < in_.meshes[i].primitives.size(); ++k) {
        const auto& p = in_.meshes[i].primitives[k];
        std::string what = "Mesh " + std::to_string(i) + " primitive " + std::to_string(k);
        std::size_t n = p.positions.size();
        if (n == 0) fail(what + ": no positions");
        // An optional per-vertex array may be absent (size 0) or hold exactly one entry per
        // position. For example, 8 positions with 6 normals fails.
        auto same = [&](std::size_t got, const char* name) {
          if (got != 0 && got != n) fail(what + ": " + name + " has " + std::to_string(got) + " entries, positions has " + std::to_string(n));
        };
        same(p.normals.size(), "normals");
        same(p.tangents.size(), "tangents");
        same(p.uvs.size(), "uvs");
        same(p.uv2.size(), "uv2");
        same(p.colors.size(), "colors");
        same(p.joints.size(), "joints");
        same(p.weights.size(), "weights");
        for (const auto& t : p.targets) {
          same(t.positions.size(), "morph positions");
          same(t.normals.size(), "morph normals");
          same(t.tangents.size(), "morph tangents");
        }
        // A primitive with targets must have as many as primitive 0. A primitive without targets
        // skips this check. For example, 2 targets on primitive 0 and 3 on primitive 1 fails, and
        // so does 0 on primitive 0 with 2 on primitive 1.
        if (!p.targets.empty() && p.targets.size() != in_.meshes[i].primitives[0].targets.size()) fail(what + ": morph target counts differ between primitives");
        // Indices are unsigned, so only the upper bound needs checking.
        for (auto idx : p.indices)
          if (idx >= n) fail(what + ": index " + std::to_string(idx) + " out of range");
        checkIndex(p.material, in_.materials.size(), what + ": material");
      }
    }
    for (std::size_t i = 0; i < in_.nodes.size(); ++i) {
      const auto& n = in_.nodes[i];
      std::string what = "Node " + std::to_string(i);
      checkIndex(n.mesh, in_.meshes.size(), what + ": mesh");
      checkIndex(n.skin, in_.skins.size(), what + ": skin");
      checkIndex(n.camera, in_.cameras.size(), what + ": camera");
      checkIndex(n.light, in_.lights.size(), what + ": light");
      for (int c : n.children) checkIndex(c, in_.nodes.size(), what + ": child");
    }
    // Scene roots follow the same rule: an existing node index or -1.
    for (int r : in_.sceneRoots) checkIndex(r, in_.nodes.size(), "Scene root");
    for (std::size_t i = 0; i < in_.skins.size(); ++i) {
      for (int j : in_.skins[i].joints) checkIndex(j, in_.nodes.size(), "Skin " + std::to_string(i) + ": joint");
      // Inverse bind matrices are optional, but when present there must be one per joint.
      if (!in_.skins[i].inverseBindMatrices.empty() && in_.skins[i].inverseBindMatrices.size() != in_.skins[i].joints.size()) {
        fail("Skin " + std::to_string(i) + ": inverse bind matrix count differs from joint count");
      }
    }
    for (std::size_t a = 0; a < in_.animations.size(); ++a) {
      for (const auto& ch : in_.animations[a].channels) {
        std::string what = "Animation " + std::to_string(a);
        checkIndex(ch.node, in_.nodes.size(), what + ": node");
        // Cubic spline keys store an in-tangent, a value and an out-tangent, hence three times the
        // components per key. For example, a 4-component rotation with 10 keys needs 120 floats as
        // CUBICSPLINE and 40 otherwise. max(…, 0) stops a negative count from wrapping when
        // converted to size_t.
        std::size_t perKey = std::size_t(std::max(ch.components, 0)) * (ch.interpolation == Interpolation::CubicSpline ? 3 : 1);
        // This also rejects channels with no keys and channels with no components.
        if (ch.components <= 0 || ch.values.size() != ch.times.size() * perKey || ch.times.empty()) fail(what + ": key counts do not match");
      }
    }
  }

  // Appends bytes to the one buffer, 4-byte aligned; returns the view index.
  int view(const void* data, std::size_t size, int target, int stride = 0) {
    // Always buffer 0; build() creates it before any stage can call here.
    auto& buf = out_.buffers[0].data;
    while (buf.size() % 4) buf.push_back(0);
    tinygltf::BufferView bv;
    bv.buffer = 0;
    // The offset is taken after padding. For example, a buffer holding 6 bytes gets two zero
    // bytes, and the view starts at 8.
    bv.byteOffset = buf.size();
    bv.byteLength = size;
    bv.target = target;
    // No caller here passes a stride, so this stays 0.
    bv.byteStride = std::size_t(stride);
    auto p = static_cast<const unsigned char*>(data);
    buf.insert(buf.end(), p, p + size);
    out_.bufferViews.push_back(std::move(bv));
    return int(out_.bufferViews.size() - 1);
  }

  // Writes a vector of N-float arrays as one view plus one FLOAT accessor of N*4 bytes per
  // element. type must match N (VEC2, VEC3, VEC4, or MAT4 for 16).
  template <std::size_t N>
  int floats(const std::vector<std::array<float, N>>& v, int type, int target, bool minmax = false) {
    int bv = view(v.data(), v.size() * N * 4, target);
    tinygltf::Accessor a;
    a.bufferView = bv;
    a.componentType = TINYGLTF_COMPONENT_TYPE_FLOAT;
    a.type = type;
    a.count = v.size();
    // Per-component bounds start at ±infinity and shrink over the data. glTF requires them on
    // POSITION accessors, so those callers pass true.
    if (minmax) {
      a.minValues.assign(N, INFINITY);
      a.maxValues.assign(N, -INFINITY);
      for (const auto& e : v)
        for (std::size_t c = 0; c < N; ++c) {
          a.minValues[c] = std::min(a.minValues[c], double(e[c]));
          a.maxValues[c] = std::max(a.maxValues[c], double(e[c]));
        }
    }
    out_.accessors.push_back(std::move(a));
    return int(out_.accessors.size() - 1);
  }

  // Scalar float accessor used for animation key times. Its view has no target, and bounds are set
  // only when requested and the vector is non-empty.
  int scalars(const std::vector<float>& v, bool minmax) {
    int bv = view(v.data(), v.size() * 4, 0);
    tinygltf::Accessor a;
    a.bufferView = bv;
    a.componentType = TINYGLTF_COMPONENT_TYPE_FLOAT;
    a.type = TINYGLTF_TYPE_SCALAR;
    a.count = v.size();
    if (minmax && !v.empty()) {
      a.minValues = {double(*std::min_element(v.begin(), v.end()))};
      a.maxValues = {double(*std::max_element(v.begin(), v.end()))};
    }
    out_.accessors.push_back(std::move(a));
    return int(out_.accessors.size() - 1);
  }

  // One output image per input, in order. Encoded PNG or JPEG bytes are copied as they are;
  // decoded pixels are re-encoded to PNG; an image with only a uri keeps that reference; anything
  // else fails.
  void images() {
    for (std::size_t i = 0; i < in_.images.size(); ++i) {
      const auto& img = in_.images[i];
      tinygltf::Image out;
      out.name = img.name;
      std::span<const std::byte> bytes = img.encoded;
      std::string mime = img.mimeType;
      Bytes png;
      // The bytes' own signature decides reuse, and on reuse the MIME type comes from that
      // signature rather than from img.mimeType.
      bool reusable = !bytes.empty() && (detail::startsWith(bytes, "\x89PNG") || detail::startsWith(bytes, "\xFF\xD8\xFF"));
      if (reusable) {
        mime = detail::startsWith(bytes, "\x89PNG") ? "image/png" : "image/jpeg";
      } else if (img.decoded()) {
        auto r = encodePng(img);
        if (!r) fail("Image " + std::to_string(i) + ": " + r.error);
        png = std::move(*r);
        // The span now points into png, which stays alive until view() has copied it below.
        bytes = png;
        mime = "image/png";
      } else if (!img.uri.empty()) {
        // A texture that was missing when loaded: the copy names it as the
        // original did, so saving a model does not fail for want of it.
        out.uri = img.uri;
        out.mimeType = img.mimeType;
        out_.images.push_back(std::move(out));
        continue;
      } else {
        fail("Image " + std::to_string(i) + " has neither pixels nor PNG/JPEG data");
      }
      // The image bytes are copied into the shared buffer, so an embedded image never needs a uri.
      out.bufferView = view(bytes.data(), bytes.size(), 0);
      out.mimeType = mime;
      out_.images.push_back(std::move(out));
    }
  }

  // Maps the engine's wrap and filter enums to the GL constants tinygltf uses. Any wrap mode other
  // than the two tested becomes REPEAT, and any filter not listed becomes LINEAR_MIPMAP_LINEAR.
  // Identical samplers are shared: the index of an existing match is returned before a new one is
  // added.
  int sampler(const SamplerData& s) {
    auto wrap = [](WrapMode w) {
      return w == WrapMode::ClampToEdge ? TINYGLTF_TEXTURE_WRAP_CLAMP_TO_EDGE
             : w == WrapMode::MirroredRepeat ? TINYGLTF_TEXTURE_WRAP_MIRRORED_REPEAT : TINYGLTF_TEXTURE_WRAP_REPEAT;
    };
    auto filter = [](FilterMode f) {
      switch (f) {
        case FilterMode::Nearest: return TINYGLTF_TEXTURE_FILTER_NEAREST;
        case FilterMode::Linear: return TINYGLTF_TEXTURE_FILTER_LINEAR;
        case FilterMode::NearestMipmapNearest: return TINYGLTF_TEXTURE_FILTER_NEAREST_MIPMAP_NEAREST;
        case FilterMode::LinearMipmapNearest: return TINYGLTF_TEXTURE_FILTER_LINEAR_MIPMAP_NEAREST;
        case FilterMode::NearestMipmapLinear: return TINYGLTF_TEXTURE_FILTER_NEAREST_MIPMAP_LINEAR;
        default: return TINYGLTF_TEXTURE_FILTER_LINEAR_MIPMAP_LINEAR;
      }
    };
    tinygltf::Sampler out;
    out.wrapS = wrap(s.wrapS);
    out.wrapT = wrap(s.wrapT);
    out.magFilter = filter(s.magFilter);
    out.minFilter = filter(s.minFilter);
    for (std::size_t i = 0; i < out_.samplers.size(); ++i) {
      const auto& e = out_.samplers[i];
      if (e.wrapS == out.wrapS && e.wrapT == out.wrapT && e.magFilter == out.magFilter && e.minFilter == out.minFilter) return int(i);
    }
    out_.samplers.push_back(out);
    return int(out_.samplers.size() - 1);
  }

  // Fills a texture info; returns the texture index or -1.
  int texture(const TextureRef& ref, int& texCoord, tinygltf::ExtensionMap& ext) {
    // An invalid reference yields -1 and leaves texCoord and ext untouched.
    if (!ref.valid()) return -1;
    int s = sampler(ref.sampler);
    int index = -1;
    // Textures are shared per (image, sampler) pair. Since new ones are added only when no match
    // exists, at most one can match.
    for (std::size_t i = 0; i < out_.textures.size(); ++i)
      if (out_.textures[i].source == ref.image && out_.textures[i].sampler == s) index = int(i);
    if (index < 0) {
      tinygltf::Texture t;
      t.source = ref.image;
      t.sampler = s;
      out_.textures.push_back(t);
      index = int(out_.textures.size() - 1);
    }
    // Written through the reference straight into tinygltf's texture info.
    texCoord = ref.texCoord;
    if (ref.transform) {
      const auto& tr = *ref.transform;
      tinygltf::Value::Object o;
      o["offset"] = tinygltf::Value(tinygltf::Value::Array{number(tr.offset[0]), number(tr.offset[1])});
      o["scale"] = tinygltf::Value(tinygltf::Value::Array{number(tr.scale[0]), number(tr.scale[1])});
      o["rotation"] = number(tr.rotation);
      // The transform's own texCoord override is written only when set (>= 0).
      if (tr.texCoord >= 0) o["texCoord"] = tinygltf::Value(tr.texCoord);
      ext["KHR_texture_transform"] = tinygltf::Value(std::move(o));
      // Listed as used but not required, so a reader without the extension still loads the model,
      // just untransformed.
      used_.insert("KHR_texture_transform");
    }
    return index;
  }

  // One output material per input, in order, so primitive material indices stay valid.
  void materials() {
    for (const auto& m : in_.materials) {
      tinygltf::Material out;
      out.name = m.name;
      auto& pbr = out.pbrMetallicRoughness;
      pbr.baseColorFactor.assign(m.baseColorFactor.begin(), m.baseColorFactor.end());
      pbr.metallicFactor = m.metallicFactor;
      pbr.roughnessFactor = m.roughnessFactor;
      out.emissiveFactor.assign(m.emissiveFactor.begin(), m.emissiveFactor.end());
      out.alphaMode = m.alphaMode == AlphaMode::Blend ? "BLEND" : m.alphaMode == AlphaMode::Mask ? "MASK" : "OPAQUE";
      out.alphaCutoff = m.alphaCutoff;
      out.doubleSided = m.doubleSided;
      pbr.baseColorTexture.index = texture(m.baseColorTexture, pbr.baseColorTexture.texCoord, pbr.baseColorTexture.extensions);
      pbr.metallicRoughnessTexture.index =
          texture(m.metallicRoughnessTexture, pbr.metallicRoughnessTexture.texCoord, pbr.metallicRoughnessTexture.extensions);
      out.normalTexture.index = texture(m.normalTexture, out.normalTexture.texCoord, out.normalTexture.extensions);
      out.normalTexture.scale = m.normalTexture.scale;
      out.occlusionTexture.index = texture(m.occlusionTexture, out.occlusionTexture.texCoord, out.occlusionTexture.extensions);
      // Occlusion strength is carried in the TextureRef's scale field.
      out.occlusionTexture.strength = m.occlusionTexture.scale;
      out.emissiveTexture.index = texture(m.emissiveTexture, out.emissiveTexture.texCoord, out.emissiveTexture.extensions);
      if (m.unlit) {
        // The extension carries no data: its presence alone marks the material unlit.
        out.extensions["KHR_materials_unlit"] = tinygltf::Value(tinygltf::Value::Object{});
        used_.insert("KHR_materials_unlit");
      }
      // Written only when the strength differs from 1.0.
      if (m.emissiveStrength != 1.0f) {
        out.extensions["KHR_materials_emissive_strength"] =
            tinygltf::Value(tinygltf::Value::Object{{"emissiveStrength", number(m.emissiveStrength)}});
        used_.insert("KHR_materials_emissive_strength");
      }
      out_.materials.push_back(std::move(out));
    }
  }

  // An accessor whose data lives in a Draco payload (no buffer view).
  int dracoAccessor(int ct, int type, std::size_t count) {
    // Only type and count are set. The data comes from the Draco payload when a reader decodes it.
    tinygltf::Accessor a;
    a.componentType = ct;
    a.type = type;
    a.count = count;
    out_.accessors.push_back(std::move(a));
    return int(out_.accessors.size() - 1);
  }

  // Encodes one triangle primitive; fills prim's attributes and extension.
  void dracoPrimitive(const PrimitiveData& p, tinygltf::Primitive& prim) {
    const std::size_t n = p.positions.size();
    // A non-indexed primitive gets sequential indices, so each three consecutive vertices form a
    // face. For example, n = 6 gives faces (0,1,2) and (3,4,5).
    std::vector<std::uint32_t> idx = p.indices;
    if (idx.empty()) {
      idx.resize(n);
      for (std::size_t i = 0; i < n; ++i) idx[i] = std::uint32_t(i);
    }
    draco::Mesh mesh;
    mesh.set_num_points(std::uint32_t(n));
    // One face per three indices, using integer division.
    mesh.SetNumFaces(idx.size() / 3);
    for (std::size_t f = 0; f < idx.size() / 3; ++f) {
      mesh.SetFace(draco::FaceIndex(std::uint32_t(f)),
                   {draco::PointIndex(idx[f * 3]), draco::PointIndex(idx[f * 3 + 1]), draco::PointIndex(idx[f * 3 + 2])});
    }
    tinygltf::Value::Object ids;
    auto add = [&](const char* name, draco::GeometryAttribute::Type type, draco::DataType dt, int comps,
                   const void* data, std::size_t elemSize) {
      draco::GeometryAttribute ga;
      // No external buffer is given. AddAttribute with identity mapping and n values gives the
      // attribute its own storage, so point i uses value i.
      ga.Init(type, nullptr, std::int8_t(comps), dt, false, std::int64_t(elemSize), 0);
      int id = mesh.AddAttribute(ga, true, std::uint32_t(n));
      auto* att = mesh.attribute(id);
      for (std::size_t i = 0; i < n; ++i)
        att->SetAttributeValue(draco::AttributeValueIndex(std::uint32_t(i)), static_cast<const char*>(data) + i * elemSize);
      // The extension's "attributes" object maps each glTF attribute name to this Draco unique id.
      ids[name] = tinygltf::Value(int(att->unique_id()));
    };
    add("POSITION", draco::GeometryAttribute::POSITION, draco::DT_FLOAT32, 3, p.positions.data(), 12);
    // POSITION is built by hand rather than through dracoAccessor because glTF requires min/max on
    // it, computed here from the uncompressed positions.
    tinygltf::Accessor pos;
    pos.componentType = TINYGLTF_COMPONENT_TYPE_FLOAT;
    pos.type = TINYGLTF_TYPE_VEC3;
    pos.count = n;
    pos.minValues.assign(3, INFINITY);
    pos.maxValues.assign(3, -INFINITY);
    for (const auto& v : p.positions)
      for (std::size_t c = 0; c < 3; ++c) {
        pos.minValues[c] = std::min(pos.minValues[c], double(v[c]));
        pos.maxValues[c] = std::max(pos.maxValues[c], double(v[c]));
      }
    out_.accessors.push_back(std::move(pos));
    prim.attributes["POSITION"] = int(out_.accessors.size() - 1);
    const int F = TINYGLTF_COMPONENT_TYPE_FLOAT;
    if (!p.normals.empty()) {
      add("NORMAL", draco::GeometryAttribute::NORMAL, draco::DT_FLOAT32, 3, p.normals.data(), 12);
      prim.attributes["NORMAL"] = dracoAccessor(F, TINYGLTF_TYPE_VEC3, n);
    }
    if (!p.tangents.empty()) {
      add("TANGENT", draco::GeometryAttribute::GENERIC, draco::DT_FLOAT32, 4, p.tangents.data(), 16);
      prim.attributes["TANGENT"] = dracoAccessor(F, TINYGLTF_TYPE_VEC4, n);
    }
    if (!p.uvs.empty()) {
      add("TEXCOORD_0", draco::GeometryAttribute::TEX_COORD, draco::DT_FLOAT32, 2, p.uvs.data(), 8);
      prim.attributes["TEXCOORD_0"] = dracoAccessor(F, TINYGLTF_TYPE_VEC2, n);
    }
    if (!p.uv2.empty()) {
      add("TEXCOORD_1", draco::GeometryAttribute::TEX_COORD, draco::DT_FLOAT32, 2, p.uv2.data(), 8);
      prim.attributes["TEXCOORD_1"] = dracoAccessor(F, TINYGLTF_TYPE_VEC2, n);
    }
    if (!p.colors.empty()) {
      add("COLOR_0", draco::GeometryAttribute::COLOR, draco::DT_FLOAT32, 4, p.colors.data(), 16);
      prim.attributes["COLOR_0"] = dracoAccessor(F, TINYGLTF_TYPE_VEC4, n);
    }
    // Joints and weights are only written as a pair. One present without the other is left out.
    if (!p.joints.empty() && !p.weights.empty()) {
      add("JOINTS_0", draco::GeometryAttribute::GENERIC, draco::DT_UINT16, 4, p.joints.data(), 8);
      prim.attributes["JOINTS_0"] = dracoAccessor(TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT, TINYGLTF_TYPE_VEC4, n);
      add("WEIGHTS_0", draco::GeometryAttribute::GENERIC, draco::DT_FLOAT32, 4, p.weights.data(), 16);
      prim.attributes["WEIGHTS_0"] = dracoAccessor(F, TINYGLTF_TYPE_VEC4, n);
    }
    // The count covers the generated indices too when the primitive had none.
    prim.indices = dracoAccessor(TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT, TINYGLTF_TYPE_SCALAR, idx.size());
    draco::Encoder enc;
    // Both speed settings are 5. Edgebreaker is the mesh connectivity method chosen.
    enc.SetSpeedOptions(5, 5);
    enc.SetEncodingMethod(draco::MESH_EDGEBREAKER_ENCODING);
    draco::EncoderBuffer buf;
    auto status = enc.EncodeMeshToBuffer(mesh, &buf);
    if (!status.ok()) fail("Draco encoding failed: " + status.error_msg_string());
    // The whole compressed mesh becomes a single view in the shared buffer.
    int bv = view(buf.data(), buf.size(), 0);
    prim.extensions["KHR_draco_mesh_compression"] =
        tinygltf::Value(tinygltf::Value::Object{{"bufferView", tinygltf::Value(bv)}, {"attributes", tinygltf::Value(std::move(ids))}});
    used_.insert("KHR_draco_mesh_compression");
    // Marked required as well as used because these accessors have no buffer views, so a reader
    // without Draco could not get the geometry.
    required_.insert("KHR_draco_mesh_compression");
  }

  void meshes() {
    for (const auto& m : in_.meshes) {
      tinygltf::Mesh out;
      out.name = m.name;
      out.weights.assign(m.weights.begin(), m.weights.end());
      for (const auto& p : m.primitives) {
        tinygltf::Primitive prim;
        prim.mode = int(p.mode);
        prim.material = p.material;
        // Only plain triangle lists without morph targets are compressed. Every other primitive
        // takes the uncompressed path below.
        if (draco_ && p.mode == PrimitiveMode::Triangles && p.targets.empty()) {
          dracoPrimitive(p, prim);
          out.primitives.push_back(std::move(prim));
          continue;
        }
        prim.attributes["POSITION"] = floats(p.positions, TINYGLTF_TYPE_VEC3, TINYGLTF_TARGET_ARRAY_BUFFER, true);
        if (!p.normals.empty()) prim.attributes["NORMAL"] = floats(p.normals, TINYGLTF_TYPE_VEC3, TINYGLTF_TARGET_ARRAY_BUFFER);
        if (!p.tangents.empty()) prim.attributes["TANGENT"] = floats(p.tangents, TINYGLTF_TYPE_VEC4, TINYGLTF_TARGET_ARRAY_BUFFER);
        if (!p.uvs.empty()) prim.attributes["TEXCOORD_0"] = floats(p.uvs, TINYGLTF_TYPE_VEC2, TINYGLTF_TARGET_ARRAY_BUFFER);
        if (!p.uv2.empty()) prim.attributes["TEXCOORD_1"] = floats(p.uv2, TINYGLTF_TYPE_VEC2, TINYGLTF_TARGET_ARRAY_BUFFER);
        if (!p.colors.empty()) prim.attributes["COLOR_0"] = floats(p.colors, TINYGLTF_TYPE_VEC4, TINYGLTF_TARGET_ARRAY_BUFFER);
        if (!p.joints.empty() && !p.weights.empty()) {
          // Joints are written raw: four uint16 per vertex, 8 bytes each.
          int bv = view(p.joints.data(), p.joints.size() * 8, TINYGLTF_TARGET_ARRAY_BUFFER);
          tinygltf::Accessor a;
          a.bufferView = bv;
          a.componentType = TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT;
          a.type = TINYGLTF_TYPE_VEC4;
          a.count = p.joints.size();
          out_.accessors.push_back(std::move(a));
          prim.attributes["JOINTS_0"] = int(out_.accessors.size() - 1);
          prim.attributes["WEIGHTS_0"] = floats(p.weights, TINYGLTF_TYPE_VEC4, TINYGLTF_TARGET_ARRAY_BUFFER);
        }
        if (!p.indices.empty()) {
          std::uint32_t maxIndex = *std::max_element(p.indices.begin(), p.indices.end());
          tinygltf::Accessor a;
          // 16-bit indices are used only when the largest index is below 65535. For example, a
          // maximum of 65534 is stored as uint16, while 65535 switches to uint32, which also keeps
          // the largest value of the type out of the index data as glTF asks.
          if (maxIndex < 65535) {
            std::vector<std::uint16_t> small(p.indices.begin(), p.indices.end());
            a.bufferView = view(small.data(), small.size() * 2, TINYGLTF_TARGET_ELEMENT_ARRAY_BUFFER);
            a.componentType = TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT;
          } else {
            a.bufferView = view(p.indices.data(), p.indices.size() * 4, TINYGLTF_TARGET_ELEMENT_ARRAY_BUFFER);
            a.componentType = TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT;
          }
          a.type = TINYGLTF_TYPE_SCALAR;
          a.count = p.indices.size();
          out_.accessors.push_back(std::move(a));
          prim.indices = int(out_.accessors.size() - 1);
        }
        // Each morph target becomes a map from attribute name to accessor. Target positions get
        // bounds like base positions.
        for (const auto& t : p.targets) {
          std::map<std::string, int> target;
          if (!t.positions.empty()) target["POSITION"] = floats(t.positions, TINYGLTF_TYPE_VEC3, TINYGLTF_TARGET_ARRAY_BUFFER, true);
          if (!t.normals.empty()) target["NORMAL"] = floats(t.normals, TINYGLTF_TYPE_VEC3, TINYGLTF_TARGET_ARRAY_BUFFER);
          if (!t.tangents.empty()) target["TANGENT"] = floats(t.tangents, TINYGLTF_TYPE_VEC3, TINYGLTF_TARGET_ARRAY_BUFFER);
          prim.targets.push_back(std::move(target));
        }
        out.primitives.push_back(std::move(prim));
      }
      // Target names go into the mesh's extras under "targetNames", since core glTF has no field
      // for them.
      if (!m.targetNames.empty()) {
        tinygltf::Value::Array names;
        for (const auto& n : m.targetNames) names.push_back(tinygltf::Value(n));
        out.extras = tinygltf::Value(tinygltf::Value::Object{{"targetNames", tinygltf::Value(std::move(names))}});
      }
      out_.meshes.push_back(std::move(out));
    }
  }

  // Joint and skeleton node indices are copied unchanged, valid because nodes keep their order.
  void skins() {
    for (const auto& s : in_.skins) {
      tinygltf::Skin out;
      out.name = s.name;
      out.joints = s.joints;
      out.skeleton = s.skeleton;
      if (!s.inverseBindMatrices.empty()) {
        // 16 floats per joint as MAT4, in a view with no target.
        out.inverseBindMatrices = floats(s.inverseBindMatrices, TINYGLTF_TYPE_MAT4, 0);
      }
      out_.skins.push_back(std::move(out));
    }
  }

  // Any camera that is not orthographic is written as perspective.
  void cameras() {
    for (const auto& c : in_.cameras) {
      tinygltf::Camera out;
      out.name = c.name;
      if (c.type == CameraData::Type::Orthographic) {
        out.type = "orthographic";
        out.orthographic.xmag = c.xmag;
        out.orthographic.ymag = c.ymag;
        out.orthographic.znear = c.znear;
        out.orthographic.zfar = c.zfar;
      } else {
        out.type = "perspective";
        out.perspective.yfov = c.yfov;
        out.perspective.aspectRatio = c.aspectRatio;
        out.perspective.znear = c.znear;
        out.perspective.zfar = c.zfar;
      }
      out_.cameras.push_back(std::move(out));
    }
  }

  // Any type other than directional or spot becomes a point light. Spot cone angles are filled for
  // every type.
  void lights() {
    for (const auto& l : in_.lights) {
      tinygltf::Light out;
      out.name = l.name;
      out.type = l.type == LightData::Type::Directional ? "directional" : l.type == LightData::Type::Spot ? "spot" : "point";
      out.color.assign(l.color.begin(), l.color.end());
      out.intensity = l.intensity;
      out.range = l.range;
      out.spot.innerConeAngle = l.innerConeAngle;
      out.spot.outerConeAngle = l.outerConeAngle;
      out_.lights.push_back(std::move(out));
      // Used but not required: a reader without the extension simply sees no lights.
      used_.insert("KHR_lights_punctual");
    }
  }

  void nodes() {
    for (const auto& n : in_.nodes) {
      tinygltf::Node out;
      out.name = n.name;
      // Default transform parts are left empty so tinygltf omits them. For example, a translation
      // of (0,0,0) writes nothing.
      if (n.translation != Vec3{0, 0, 0}) out.translation.assign(n.translation.begin(), n.translation.end());
      if (n.rotation != Quat{0, 0, 0, 1}) out.rotation.assign(n.rotation.begin(), n.rotation.end());
      if (n.scale != Vec3{1, 1, 1}) out.scale.assign(n.scale.begin(), n.scale.end());
      out.mesh = n.mesh;
      // A skin is kept only on nodes that also carry a mesh.
      out.skin = n.mesh >= 0 ? n.skin : -1;
      out.camera = n.camera;
      out.children = n.children;
      out.weights.assign(n.weights.begin(), n.weights.end());
      if (n.light >= 0) {
        // Nodes refer to lights through the extension by index into the lights written by
        // lights().
        out.extensions["KHR_lights_punctual"] = tinygltf::Value(tinygltf::Value::Object{{"light", tinygltf::Value(n.light)}});
      }
      if (!n.extrasJson.empty()) {
        // Parsed without exceptions. Extras that are not valid JSON are dropped rather than
        // failing the write.
        auto j = nlohmann::json::parse(n.extrasJson, nullptr, false);
        if (!j.is_discarded()) out.extras = toValue(j);
      }
      out_.nodes.push_back(std::move(out));
    }
  }

  // Each channel gets its own sampler, whose index is stored in the channel.
  void animations() {
    for (const auto& clip : in_.animations) {
      tinygltf::Animation out;
      out.name = clip.name;
      for (const auto& ch : clip.channels) {
        tinygltf::AnimationSampler s;
        s.input = scalars(ch.times, true);
        // The key values are written as one float view and its accessor built by hand, because the
        // element type depends on the path.
        int bv = view(ch.values.data(), ch.values.size() * 4, 0);
        tinygltf::Accessor a;
        a.bufferView = bv;
        a.componentType = TINYGLTF_COMPONENT_TYPE_FLOAT;
        bool weights = ch.path == AnimationPath::Weights;
        // Morph weight values are scalars. Other paths are VEC4 when a channel has 4 components
        // and VEC3 otherwise.
        a.type = weights ? TINYGLTF_TYPE_SCALAR : ch.components == 4 ? TINYGLTF_TYPE_VEC4 : TINYGLTF_TYPE_VEC3;
        // For example, a translation with 10 linear keys has 30 floats, giving 30 / 3 = 10
        // elements. As CUBICSPLINE it has 90 floats, giving 30 elements.
        a.count = weights ? ch.values.size() : ch.values.size() / std::size_t(ch.components);
        out_.accessors.push_back(std::move(a));
        s.output = int(out_.accessors.size() - 1);
        s.interpolation = ch.interpolation == Interpolation::Step ? "STEP" : ch.interpolation == Interpolation::CubicSpline ? "CUBICSPLINE" : "LINEAR";
        out.samplers.push_back(std::move(s));
        tinygltf::AnimationChannel c;
        c.sampler = int(out.samplers.size() - 1);
        c.target_node = ch.node;
        c.target_path = ch.path == AnimationPath::Translation ? "translation"
                        : ch.path == AnimationPath::Rotation  ? "rotation"
                        : ch.path == AnimationPath::Scale     ? "scale"
                                                              : "weights";
        out.channels.push_back(std::move(c));
      }
      out_.animations.push_back(std::move(out));
    }
  }

  const ModelData& in_;
  bool draco_ = false;
  tinygltf::Model out_;
  // Extension names collected while building, copied into the model at the end of build().
  std::set<std::string> used_, required_;
};

// tinygltf writes an object with nothing to say (a node with default
// transform and no name, an empty scene) as null, which no reader accepts.
void fixEmptyObjects(nlohmann::json& doc) {
  // Only top-level arrays and the lights list are patched. Nulls nested deeper are left as they
  // are.
  auto fixArray = [](nlohmann::json& arr) {
    if (!arr.is_array()) return;
    for (auto& e : arr)
      if (e.is_null()) e = nlohmann::json::object();
  };
  for (auto& [key, value] : doc.items()) fixArray(value);
  if (doc.contains("extensions") && doc["extensions"].is_object() && doc["extensions"].contains("KHR_lights_punctual")) {
    auto& lights = doc["extensions"]["KHR_lights_punctual"];
    if (lights.is_object() && lights.contains("lights")) fixArray(lights["lights"]);
  }
}

// Round-trips the serializer's text through nlohmann. Parsing does not throw; invalid JSON ends in
// fail. The result is dumped compact.
std::string fixJsonText(const std::string& text) {
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) fail("glTF serialization produced invalid JSON");
  fixEmptyObjects(doc);
  return doc.dump();
}

// Re-packs a GLB with a new JSON chunk, keeping its BIN chunk.
std::string fixGlb(const std::string& glb) {
  // Reads a 32-bit field at a byte offset in host byte order.
  auto u32 = [&](std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, glb.data() + at, 4);
    return v;
  };
  // 20 bytes covers the 12-byte file header plus the first chunk's 8-byte header.
  if (glb.size() < 20) fail("glTF serialization produced a broken GLB");
  // The first chunk's length sits right after the file header, and its data starts at offset 20.
  std::size_t jsonLen = u32(12);
  if (20 + jsonLen > glb.size()) fail("glTF serialization produced a broken GLB");
  std::string json = fixJsonText(glb.substr(20, jsonLen));
  while (json.size() % 4) json.push_back(' ');
  // Everything after the old JSON chunk, meaning the BIN chunk header and data if present, is
  // carried over unchanged.
  std::string rest = glb.substr(20 + jsonLen);
  // Keeps magic and version. The total length at offset 8 is patched once the new size is known.
  std::string out = glb.substr(0, 12);
  auto put = [&](std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
  put(std::uint32_t(json.size()));
  // The chunk type follows the length, as the GLB layout orders them.
  put(0x4E4F534Au);
  out += json;
  out += rest;
  // The file-level length must cover the whole output, so it is rewritten after the JSON changed
  // size.
  std::uint32_t total = std::uint32_t(out.size());
  std::memcpy(out.data() + 8, &total, 4);
  return out;
}

}  // namespace

// Builds the tinygltf model, stamps the generator, serializes, then replaces nulls in the JSON
// (inside the GLB or as text). Every exception, including a validation failure, becomes a failed
// LoadResult with a "Cannot write glTF:" prefix.
LoadResult<Bytes> writeGltf(const ModelData& model, const WriteOptions& options) {
  try {
    Writer w(model, options.draco);
    tinygltf::Model out = w.build();
    out.asset.generator = options.generator;
    tinygltf::TinyGLTF serializer;
    std::ostringstream stream;
    bool binary = options.format == GltfFormat::Binary;
    if (!serializer.WriteGltfSceneToStream(&out, stream, options.prettyJson, binary)) {
      return LoadResult<Bytes>::failure("glTF serialization failed");
    }
    std::string s = std::move(stream).str();
    // Both paths re-dump the JSON compact, whatever prettyJson asked of the serializer.
    s = binary ? fixGlb(s) : fixJsonText(s);
    // Only text output is re-indented with two spaces. A GLB's JSON chunk stays compact.
    if (!binary && options.prettyJson) s = nlohmann::json::parse(s).dump(2);
    auto p = reinterpret_cast<const std::byte*>(s.data());
    return LoadResult<Bytes>::success(Bytes(p, p + s.size()));
  } catch (const WriteError& e) {
    return LoadResult<Bytes>::failure(std::string("Cannot write glTF: ") + e.what());
  } catch (const std::exception& e) {
    return LoadResult<Bytes>::failure(std::string("Cannot write glTF: ") + e.what());
  }
}

}  // namespace q::loaders
