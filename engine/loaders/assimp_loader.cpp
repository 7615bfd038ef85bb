// FBX, OBJ and PLY through assimp. The importer reads only through our
// IOSystem: the model's own bytes, plus side files (.mtl, textures) that the
// caller's resolver hands out; it never opens a path of the file's choosing.
#include <assimp/IOStream.hpp>
#include <assimp/IOSystem.hpp>
#include <assimp/Importer.hpp>
#include <assimp/material.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <cmath>
#include <cstring>
#include <map>

#include "engine/loaders/assimp_loader.hpp"
#include "engine/loaders/detail.hpp"
#include "engine/loaders/loaders.hpp"

namespace q::loaders::detail {
namespace {

// Serves assimp reads from bytes that are either borrowed (the main model, owned by the caller) or
// owned (a resolved side file moved into owned_). Writes are refused.
class MemoryStream final : public Assimp::IOStream {
 public:
  // owned_ is declared before data_, so it is filled before data_ takes its view.
  explicit MemoryStream(std::vector<std::byte> owned) : owned_(std::move(owned)), data_(owned_) {}
  explicit MemoryStream(std::span<const std::byte> view) : data_(view) {}
  size_t Read(void* buffer, size_t size, size_t count) override {
    if (size == 0 || count == 0) return 0;
    // Reads whole elements only: with 10 bytes left and size 4, avail is 2 and 8 bytes are copied.
    // The return value counts elements, not bytes.
    size_t avail = (data_.size() - pos_) / size;
    size_t n = std::min(avail, count);
    std::memcpy(buffer, data_.data() + pos_, n * size);
    pos_ += n * size;
    return n;
  }
  size_t Write(const void*, size_t, size_t) override { return 0; }
  aiReturn Seek(size_t offset, aiOrigin origin) override {
    size_t base = origin == aiOrigin_SET ? 0 : origin == aiOrigin_CUR ? pos_ : data_.size();
    // The offset is checked against the bytes remaining past base, so the position can reach the
    // end but not pass it: with size 100 and CUR at 90, offsets up to 10 succeed.
    if (offset > data_.size() - base) return aiReturn_FAILURE;
    pos_ = base + offset;
    return aiReturn_SUCCESS;
  }
  size_t Tell() const override { return pos_; }
  size_t FileSize() const override { return data_.size(); }
  void Flush() override {}

 private:
  std::vector<std::byte> owned_;
  std::span<const std::byte> data_;
  size_t pos_ = 0;
};

// Gives assimp two sources: the main buffer under a fixed name, and any other name through the
// options' resolveUri. Results are cached per name, so Exists followed by Open asks the resolver
// only once.
class ResolverIO final : public Assimp::IOSystem {
 public:
  ResolverIO(std::string mainName, std::span<const std::byte> main, const LoadOptions& opt)
      : mainName_(std::move(mainName)), main_(main), opt_(opt) {}
  bool Exists(const char* file) const override {
    if (mainName_ == file) return true;
    return fetch(file).has_value();
  }
  char getOsSeparator() const override { return '/'; }
  Assimp::IOStream* Open(const char* file, const char* mode) override {
    // Only read modes open; anything else gets nullptr.
    if (!mode || mode[0] != 'r') return nullptr;
    if (mainName_ == file) return new MemoryStream(main_);
    auto bytes = fetch(file);
    if (!bytes) return nullptr;
    // assimp takes the returned stream and releases it through Close.
    return new MemoryStream(std::move(*bytes));
  }
  void Close(Assimp::IOStream* stream) override { delete stream; }

 private:
  // Leading "./" prefixes are stripped, so "././tex.png" becomes "tex.png". Resolver exceptions
  // and oversize results become a cached miss, so a failing name is not requested again.
  std::optional<Bytes> fetch(const char* file) const {
    if (!opt_.resolveUri || !file) return std::nullopt;
    std::string_view name(file);
    while (name.starts_with("./")) name.remove_prefix(2);
    auto it = cache_.find(std::string(name));
    if (it != cache_.end()) return it->second;
    std::optional<Bytes> result;
    try {
      auto r = opt_.resolveUri(name);
      if (r && r->size() <= opt_.limits.maxBufferBytes) result = std::move(*r);
    } catch (...) {
    }
    cache_[std::string(name)] = result;
    return result;
  }

  std::string mainName_;
  std::span<const std::byte> main_;
  const LoadOptions& opt_;
  // mutable because the const Exists also fills the cache.
  mutable std::map<std::string, std::optional<Bytes>> cache_;
};

// Transposes: assimp's a1..a4 is the first row, and the output lists columns, so the translation
// (a4, b4, c4) lands at elements 12 to 14.
Mat4 toMat4(const aiMatrix4x4& m) {
  // aiMatrix4x4 is row-major; ours is column-major.
  return {m.a1, m.b1, m.c1, m.d1, m.a2, m.b2, m.c2, m.d2, m.a3, m.b3, m.c3, m.d3, m.a4, m.b4, m.c4, m.d4};
}

// run() converts materials first, because primitives check material indices against them. The node
// tree comes next, filling meshes, skins and nodeByName_, and animations last, because they look
// nodes up by name.
class Converter {
 public:
  Converter(const aiScene& s, const LoadOptions& o, ResolverIO& io) : s_(s), opt_(o), io_(io) {}

  ModelData run() {
    for (unsigned i = 0; i < s_.mNumMaterials; ++i) out_.materials.push_back(material(*s_.mMaterials[i]));
    if (s_.mRootNode) {
      int root = node(*s_.mRootNode, 0);
      if (root >= 0) out_.sceneRoots.push_back(root);
    }
    animations();
    return std::move(out_);
  }

 private:
  // One ImageData per distinct path string; repeated references reuse its index. An embedded
  // texture with mHeight 0 holds mWidth bytes of an encoded file; otherwise it holds mWidth ×
  // mHeight raw texels, which are converted to RGBA8.
  int image(const aiString& path) {
    std::string key(path.C_Str());
    if (auto it = images_.find(key); it != images_.end()) return it->second;
    ImageData img;
    img.name = key;
    std::optional<Bytes> bytes;
    const aiTexture* embedded = s_.GetEmbeddedTexture(path.C_Str());
    if (embedded) {
      if (embedded->mHeight == 0) {
        auto p = reinterpret_cast<const std::byte*>(embedded->pcData);
        bytes = Bytes(p, p + embedded->mWidth);
      } else {
        std::uint64_t px = 0;
        // Size limits are checked before any allocation. A rejected texture still becomes an image
        // entry, with only its name and a warning.
        if (!mulWithin(embedded->mWidth, embedded->mHeight, opt_.limits.maxImagePixels, px) ||
            embedded->mWidth > opt_.limits.maxImageDimension || embedded->mHeight > opt_.limits.maxImageDimension) {
          out_.warnings.push_back("Embedded texture '" + key + "' is too large");
        } else {
          img.width = int(embedded->mWidth);
          img.height = int(embedded->mHeight);
          img.channels = 4;
          img.pixels.resize(std::size_t(px) * 4);
          for (std::size_t i = 0; i < px; ++i) {
            const aiTexel& t = embedded->pcData[i];
            img.pixels[i * 4 + 0] = t.r;
            img.pixels[i * 4 + 1] = t.g;
            img.pixels[i * 4 + 2] = t.b;
            img.pixels[i * 4 + 3] = t.a;
          }
        }
      }
    } else {
      std::string file = key;
      // Backslashes become '/' to match the separator the IOSystem reports.
      std::replace(file.begin(), file.end(), '\\', '/');
      auto* stream = io_.Open(file.c_str(), "rb");
      if (stream) {
        Bytes b(stream->FileSize());
        stream->Read(b.data(), 1, b.size());
        io_.Close(stream);
        bytes = std::move(b);
      } else {
        out_.warnings.push_back("Could not load texture '" + key + "'");
      }
    }
    if (bytes) {
      // Keeps the encoded bytes. On a successful decode they are moved into the decoded image; on
      // failure the image keeps only the encoded bytes, and a warning is added.
      img.encoded = *bytes;
      if (opt_.decodeImages) {
        ImageOptions io;
        io.flipY = opt_.flipImagesY;
        io.limits = opt_.limits;
        auto r = loadImage(*bytes, key, io);
        if (r) {
          r->encoded = std::move(img.encoded);
          r->name = key;
          img = std::move(*r);
        } else {
          out_.warnings.push_back("Could not decode texture '" + key + "': " + r.error);
        }
      }
    }
    // Failed loads still get an entry, so texture references always hold a valid image index.
    int index = int(out_.images.size());
    out_.images.push_back(std::move(img));
    images_[key] = index;
    return index;
  }

  // The first listed type with a readable slot-0 texture wins; base color, for example, tries
  // BASE_COLOR, then DIFFUSE. Any UV set other than 1 maps to 0. With no texture, a default ref is
  // returned.
  TextureRef texture(const aiMaterial& m, std::initializer_list<aiTextureType> types, bool srgb) {
    TextureRef ref;
    for (auto type : types) {
      if (m.GetTextureCount(type) == 0) continue;
      aiString path;
      aiTextureMapMode modes[2] = {aiTextureMapMode_Wrap, aiTextureMapMode_Wrap};
      unsigned uvIndex = 0;
      if (m.GetTexture(type, 0, &path, nullptr, &uvIndex, nullptr, nullptr, modes) != AI_SUCCESS) continue;
      ref.image = image(path);
      ref.texCoord = uvIndex == 1 ? 1 : 0;
      auto wrap = [](aiTextureMapMode w) {
        return w == aiTextureMapMode_Clamp ? WrapMode::ClampToEdge : w == aiTextureMapMode_Mirror ? WrapMode::MirroredRepeat : WrapMode::Repeat;
      };
      ref.sampler.wrapS = wrap(modes[0]);
      ref.sampler.wrapT = wrap(modes[1]);
      // The sRGB flag is set on the shared image, so an image used for color anywhere stays marked
      // sRGB.
      if (srgb) out_.images[std::size_t(ref.image)].srgb = true;
      return ref;
    }
    return ref;
  }

  MaterialData material(const aiMaterial& m) {
    MaterialData mat;
    aiString name;
    if (m.Get(AI_MATKEY_NAME, name) == AI_SUCCESS) mat.name = name.C_Str();
    aiColor4D c;
    // Base color falls back to the diffuse color.
    if (m.Get(AI_MATKEY_BASE_COLOR, c) == AI_SUCCESS || m.Get(AI_MATKEY_COLOR_DIFFUSE, c) == AI_SUCCESS) {
      mat.baseColorFactor = {c.r, c.g, c.b, c.a};
    }
    float f = 1;
    // Opacity below 1 replaces the alpha channel and switches the material to blending.
    if (m.Get(AI_MATKEY_OPACITY, f) == AI_SUCCESS && f < 1.0f) {
      mat.baseColorFactor[3] = std::clamp(f, 0.0f, 1.0f);
      mat.alphaMode = AlphaMode::Blend;
    }
    // Non-PBR formats (OBJ, PLY, most FBX) describe plastics, not metals.
    mat.metallicFactor = 0;
    mat.roughnessFactor = 1;
    // Explicit PBR factors override these defaults.
    if (m.Get(AI_MATKEY_METALLIC_FACTOR, f) == AI_SUCCESS) mat.metallicFactor = f;
    if (m.Get(AI_MATKEY_ROUGHNESS_FACTOR, f) == AI_SUCCESS) mat.roughnessFactor = f;
    aiColor3D e;
    if (m.Get(AI_MATKEY_COLOR_EMISSIVE, e) == AI_SUCCESS) mat.emissiveFactor = {e.r, e.g, e.b};
    int twoSided = 0;
    if (m.Get(AI_MATKEY_TWOSIDED, twoSided) == AI_SUCCESS) mat.doubleSided = twoSided != 0;
    mat.baseColorTexture = texture(m, {aiTextureType_BASE_COLOR, aiTextureType_DIFFUSE}, true);
    mat.normalTexture = texture(m, {aiTextureType_NORMALS, aiTextureType_NORMAL_CAMERA}, false);
    mat.emissiveTexture = texture(m, {aiTextureType_EMISSIVE, aiTextureType_EMISSION_COLOR}, true);
    mat.occlusionTexture = texture(m, {aiTextureType_AMBIENT_OCCLUSION, aiTextureType_LIGHTMAP}, false);
    // An emissive texture under a black factor would show nothing, so the factor is raised to
    // white.
    if (mat.emissiveTexture.valid() && mat.emissiveFactor == Vec3{0, 0, 0}) mat.emissiveFactor = {1, 1, 1};
    return mat;
  }

  PrimitiveData primitive(const aiMesh& m, std::map<std::string, int>& jointIndex, SkinData& skin) {
    PrimitiveData p;
    std::size_t n = m.mNumVertices;
    // The vertex limit is checked before any attribute is allocated; throwing fails the whole
    // load.
    if (n > opt_.limits.maxElementCount) throw std::runtime_error("mesh '" + std::string(m.mName.C_Str()) + "' has too many vertices");
    p.material = m.mMaterialIndex < out_.materials.size() ? int(m.mMaterialIndex) : -1;
    p.positions.resize(n);
    for (std::size_t i = 0; i < n; ++i) p.positions[i] = {m.mVertices[i].x, m.mVertices[i].y, m.mVertices[i].z};
    if (m.mNormals) {
      p.normals.resize(n);
      for (std::size_t i = 0; i < n; ++i) p.normals[i] = {m.mNormals[i].x, m.mNormals[i].y, m.mNormals[i].z};
    }
    if (m.mTangents && m.mBitangents && m.mNormals) {
      p.tangents.resize(n);
      for (std::size_t i = 0; i < n; ++i) {
        const auto& t = m.mTangents[i];
        const auto& b = m.mBitangents[i];
        const auto& nn = m.mNormals[i];
        aiVector3D cross = nn ^ t;
        // Handedness sign: with N = (0,0,1) and T = (1,0,0), N × T = (0,1,0); a bitangent of
        // (0,-1,0) gives w = -1.
        float w = (cross * b) < 0 ? -1.0f : 1.0f;
        p.tangents[i] = {t.x, t.y, t.z, w};
      }
    }
    // Only the first two UV sets and the first color set are kept.
    for (int set = 0; set < 2; ++set) {
      if (!m.mTextureCoords[set]) continue;
      auto& uv = set == 0 ? p.uvs : p.uv2;
      uv.resize(n);
      for (std::size_t i = 0; i < n; ++i) uv[i] = {m.mTextureCoords[set][i].x, m.mTextureCoords[set][i].y};
    }
    if (m.mColors[0]) {
      p.colors.resize(n);
      for (std::size_t i = 0; i < n; ++i) p.colors[i] = {m.mColors[0][i].r, m.mColors[0][i].g, m.mColors[0][i].b, m.mColors[0][i].a};
    }
    unsigned type = m.mPrimitiveTypes;
    // When several type bits are set, triangles win over lines, and lines over points; faces of
    // any other size are skipped below.
    unsigned perFace = (type & aiPrimitiveType_TRIANGLE) ? 3 : (type & aiPrimitiveType_LINE) ? 2 : 1;
    p.mode = perFace == 3 ? PrimitiveMode::Triangles : perFace == 2 ? PrimitiveMode::Lines : PrimitiveMode::Points;
    p.indices.reserve(std::size_t(m.mNumFaces) * perFace);
    for (unsigned f = 0; f < m.mNumFaces; ++f) {
      const aiFace& face = m.mFaces[f];
      if (face.mNumIndices != perFace) continue;  // stray polygon after sorting: skip it
      for (unsigned k = 0; k < perFace; ++k) {
        if (face.mIndices[k] >= n) throw std::runtime_error("index out of range in mesh '" + std::string(m.mName.C_Str()) + "'");
        p.indices.push_back(face.mIndices[k]);
      }
    }
    // jointIndex and skin are shared by all primitives of one mesh node, so a bone name maps to
    // one joint across them. Bones with no node of that name are dropped. The count is capped at
    // 65535 because joints are stored as uint16.
    if (m.mNumBones > 0) {
      p.joints.assign(n, {0, 0, 0, 0});
      p.weights.assign(n, {0, 0, 0, 0});
      std::vector<std::uint8_t> used(n, 0);
      for (unsigned b = 0; b < m.mNumBones; ++b) {
        const aiBone& bone = *m.mBones[b];
        std::string name = bone.mName.C_Str();
        auto it = jointIndex.find(name);
        int joint;
        if (it == jointIndex.end()) {
          auto node = nodeByName_.find(name);
          if (node == nodeByName_.end() || skin.joints.size() >= 65535) continue;
          joint = int(skin.joints.size());
          jointIndex[name] = joint;
          skin.joints.push_back(node->second);
          skin.inverseBindMatrices.push_back(toMat4(bone.mOffsetMatrix));
        } else {
          joint = it->second;
        }
        for (unsigned w = 0; w < bone.mNumWeights; ++w) {
          unsigned v = bone.mWeights[w].mVertexId;
          // At most four influences per vertex, in bone order; later ones are dropped.
          if (v >= n || used[v] >= 4) continue;
          p.joints[v][used[v]] = std::uint16_t(joint);
          p.weights[v][used[v]] = bone.mWeights[w].mWeight;
          ++used[v];
        }
      }
    }
    return p;
  }

  // Nodes are numbered depth first; bones refer to nodes by name, so all
  // names are collected before any mesh is converted.
  void collectNames(const aiNode& n, int& next) {
    // emplace keeps the first node with a given name, so duplicate names resolve to the earliest
    // node in depth-first order.
    nodeByName_.emplace(n.mName.C_Str(), next++);
    for (unsigned i = 0; i < n.mNumChildren; ++i) collectNames(*n.mChildren[i], next);
  }

  int node(const aiNode& n, std::uint32_t depth) {
    // The root call numbers all nodes and reserves their slots; counter_ then replays the same
    // depth-first order, so indices match collectNames.
    if (depth == 0) {
      int next = 0;
      collectNames(*s_.mRootNode, next);
      out_.nodes.resize(std::size_t(next));
      counter_ = 0;
    }
    if (depth > opt_.limits.maxNodeDepth) throw std::runtime_error("node hierarchy too deep");
    // The index is taken before recursing, so a parent's index is lower than its children's.
    int index = counter_++;
    NodeData nd;
    nd.name = n.mName.C_Str();
    aiVector3D s, t;
    aiQuaternion r;
    n.mTransformation.Decompose(s, r, t);
    nd.translation = {t.x, t.y, t.z};
    nd.rotation = {r.x, r.y, r.z, r.w};
    nd.scale = {s.x, s.y, s.z};
    if (n.mNumMeshes > 0) {
      MeshData mesh;
      mesh.name = n.mName.C_Str();
      SkinData skin;
      std::map<std::string, int> joints;
      for (unsigned i = 0; i < n.mNumMeshes; ++i) {
        // Out-of-range mesh indices are skipped.
        if (n.mMeshes[i] >= s_.mNumMeshes) continue;
        mesh.primitives.push_back(primitive(*s_.mMeshes[n.mMeshes[i]], joints, skin));
      }
      nd.mesh = int(out_.meshes.size());
      out_.meshes.push_back(std::move(mesh));
      // Without joints, the zeroed joint and weight arrays are dropped, so the mesh is not treated
      // as skinned.
      if (!skin.joints.empty()) {
        skin.name = nd.name;
        nd.skin = int(out_.skins.size());
        out_.skins.push_back(std::move(skin));
      } else {
        for (auto& p : out_.meshes.back().primitives) {
          p.joints.clear();
          p.weights.clear();
        }
      }
    }
    for (unsigned i = 0; i < n.mNumChildren; ++i) nd.children.push_back(node(*n.mChildren[i], depth + 1));
    // The node is written after its children because nd holds their indices; its slot was reserved
    // earlier.
    out_.nodes[std::size_t(index)] = std::move(nd);
    return index;
  }

  void animations() {
    for (unsigned a = 0; a < s_.mNumAnimations; ++a) {
      const aiAnimation& anim = *s_.mAnimations[a];
      // Key times are in ticks, with 25 used when the file gives none: 50 ticks at 25 per second
      // is 2 s.
      double tps = anim.mTicksPerSecond > 0 ? anim.mTicksPerSecond : 25.0;
      AnimationClip clip;
      clip.name = anim.mName.C_Str();
      for (unsigned c = 0; c < anim.mNumChannels; ++c) {
        const aiNodeAnim& ch = *anim.mChannels[c];
        auto node = nodeByName_.find(ch.mNodeName.C_Str());
        if (node == nodeByName_.end()) continue;
        // Builds one linear channel per non-empty key list.
        auto add = [&](AnimationPath path, int comps, unsigned count, auto&& key) {
          if (count == 0) return;
          AnimationChannel out;
          out.node = node->second;
          out.path = path;
          out.components = comps;
          out.interpolation = Interpolation::Linear;
          for (unsigned k = 0; k < count; ++k) {
            auto [time, vals] = key(k);
            float t = float(time / tps);
            // Times are forced to be non-decreasing and non-negative, because sampleChannel's
            // binary search needs sorted keys.
            if (!out.times.empty() && t < out.times.back()) t = out.times.back();  // keep times ordered
            out.times.push_back(std::max(0.0f, t));
            out.values.insert(out.values.end(), vals.begin(), vals.begin() + comps);
          }
          // The clip's duration is the latest key over all its channels.
          clip.duration = std::max(clip.duration, out.times.back());
          clip.channels.push_back(std::move(out));
        };
        add(AnimationPath::Translation, 3, ch.mNumPositionKeys, [&](unsigned k) {
          auto& v = ch.mPositionKeys[k];
          return std::pair{v.mTime, std::array<float, 4>{v.mValue.x, v.mValue.y, v.mValue.z, 0}};
        });
        add(AnimationPath::Rotation, 4, ch.mNumRotationKeys, [&](unsigned k) {
          auto& v = ch.mRotationKeys[k];
          return std::pair{v.mTime, std::array<float, 4>{v.mValue.x, v.mValue.y, v.mValue.z, v.mValue.w}};
        });
        add(AnimationPath::Scale, 3, ch.mNumScalingKeys, [&](unsigned k) {
          auto& v = ch.mScalingKeys[k];
          return std::pair{v.mTime, std::array<float, 4>{v.mValue.x, v.mValue.y, v.mValue.z, 0}};
        });
      }
      out_.animations.push_back(std::move(clip));
    }
  }

  const aiScene& s_;
  const LoadOptions& opt_;
  ResolverIO& io_;
  ModelData out_;
  std::map<std::string, int> images_;
  std::map<std::string, int> nodeByName_;
  int counter_ = 0;
};

}  // namespace

LoadResult<ModelData> loadWithAssimp(std::span<const std::byte> data, std::string_view ext, const LoadOptions& options) {
  try {
    if (data.size() > options.limits.maxBufferBytes) return LoadResult<ModelData>::failure("Model file too large");
    // Naming the main file model.<ext> lets assimp choose its importer by extension.
    std::string mainName = "model." + std::string(ext);
    Assimp::Importer importer;
    // Allocated with new because SetIOHandler takes ownership. The Converter keeps a reference,
    // which stays valid while the importer lives.
    auto* io = new ResolverIO(mainName, data, options);
    importer.SetIOHandler(io);  // the importer owns it
    unsigned flags = aiProcess_Triangulate | aiProcess_JoinIdenticalVertices | aiProcess_GenSmoothNormals |
                     aiProcess_LimitBoneWeights | aiProcess_SortByPType | aiProcess_ValidateDataStructure |
                     aiProcess_FlipUVs;
    const aiScene* scene = importer.ReadFile(mainName, flags);
    // Incomplete scenes and scenes without a root are rejected; assimp's error string is appended
    // when there is one.
    if (!scene || (scene->mFlags & AI_SCENE_FLAGS_INCOMPLETE) || !scene->mRootNode) {
      std::string why = importer.GetErrorString();
      return LoadResult<ModelData>::failure("Invalid " + std::string(ext) + " file" + (why.empty() ? std::string() : ": " + why));
    }
    Converter conv(*scene, options, *io);
    auto model = conv.run();
    return LoadResult<ModelData>::success(std::move(model));
  } catch (const std::bad_alloc&) {
    return LoadResult<ModelData>::failure("Out of memory loading the model");
  } catch (const std::exception& e) {
    return LoadResult<ModelData>::failure("Invalid " + std::string(ext) + " file: " + e.what());
  }
}

}  // namespace q::loaders::detail
