// glTF 2.0 / GLB loading: tinygltf parses the JSON and the containers; every
// range, count and index it hands back is checked here before it is read,
// because tinygltf does not check buffer-view or accessor ranges itself.
// Draco and meshopt payloads are decoded here (Debian's tinygltf is built
// without either). Images are decoded by loadImage() with the same limits.
#include "engine/loaders/tinygltf.hpp"

#include <meshoptimizer.h>

#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "engine/loaders/detail.hpp"
#include "engine/loaders/draco_decode.hpp"
#include "engine/loaders/gltf_loader.hpp"
#include "engine/loaders/loaders.hpp"

namespace q::loaders::detail {
namespace {

// loadGltf's first catch returns this message unchanged as the failure text; other exceptions get
// an "Invalid glTF: " prefix there.
struct LoadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// Every check in the converter reports through this throw, so the first failed check ends the
// whole load.
[[noreturn]] void fail(const std::string& msg) { throw LoadError(msg); }

// A key of an extension or extras value. tinygltf's Get asserts that the
// value is an object, and a file may give anything there (or nothing).
const tinygltf::Value& member(const tinygltf::Value& v, const std::string& key) {
  // One static empty Value is returned for non-objects, so callers can chain Is* tests on the
  // result without a null check.
  static const tinygltf::Value none;
  return v.IsObject() ? v.Get(key) : none;
}

// Prefix of the uris made up in rewriteForTinygltf; fsRead serves these from FsContext::internal
// and never passes them to the resolver.
constexpr std::string_view kInternalUri = "quillora-internal:";

// Extensions whose meaning we implement (or safely ignore when only used).
bool knownRequiredExtension(const std::string& e) {
  // Converter::run fails any required extension outside this list. KHR_texture_basisu is checked
  // before this list and gets the unsupported-texture message.
  static const char* known[] = {"KHR_draco_mesh_compression", "EXT_meshopt_compression", "KHR_meshopt_compression",
                                "KHR_mesh_quantization", "KHR_texture_transform", "KHR_materials_unlit",
                                "KHR_materials_emissive_strength", "KHR_lights_punctual"};
  for (auto* k : known)
    if (e == k) return true;
  return false;
}

// ---------------------------------------------------------------------------
// External files and images go through the caller's resolver only.

struct FsContext {
  // Gives fsRead the caller's resolver and limits; loadGltf sets it before parsing.
  const LoadOptions* options = nullptr;
  std::map<std::string, std::pair<std::span<const std::byte>, std::size_t>> internal;  // uri -> bytes (or zeros) and size
};

// Reporting every path as existing and leaving it unexpanded hands each reference to fsRead, which
// alone decides whether it can be read.
bool fsExists(const std::string&, void*) { return true; }
std::string fsExpand(const std::string& p, void*) { return p; }
// Writes are always refused with a message.
bool fsWrite(std::string* err, const std::string&, const std::vector<unsigned char>&, void*) {
  if (err) *err += "Writing files is not allowed here.\n";
  return false;
}
bool fsRead(std::vector<unsigned char>* out, std::string* err, const std::string& path, void* ud) {
  auto* ctx = static_cast<FsContext*>(ud);
  try {
    // Internal uris are looked up first, so they never reach the resolver.
    if (auto it = ctx->internal.find(path); it != ctx->internal.end()) {
      auto [bytes, size] = it->second;
      if (bytes.empty()) {
        out->assign(size, 0);  // meshopt fallback buffer: filled by decoding
      } else {
        auto p = reinterpret_cast<const unsigned char*>(bytes.data());
        // Copies at most the span's length, so a recorded size larger than the span reads only the
        // bytes that exist.
        out->assign(p, p + std::min(size, bytes.size()));
      }
      return true;
    }
    // Without a resolver, any external reference fails the parse, and this text ends up in
    // tinygltf's err.
    if (!ctx->options->resolveUri) {
      if (err) *err += "External file '" + path + "' referenced, but external files are not available.\n";
      return false;
    }
    auto r = ctx->options->resolveUri(path);
    if (!r) {
      if (err) *err += "Could not read external file '" + path + "': " + r.error + "\n";
      return false;
    }
    // Resolved files are held to maxBufferBytes, the same bound Converter::run applies to every
    // buffer.
    if (r->size() > ctx->options->limits.maxBufferBytes) {
      if (err) *err += "External file '" + path + "' is too large.\n";
      return false;
    }
    auto p = reinterpret_cast<const unsigned char*>(r->data());
    out->assign(p, p + r->size());
    return true;
  } catch (const std::exception& e) {
    if (err) *err += "Could not read external file '" + path + "': " + e.what() + "\n";
    return false;
  }
}

// Keep the encoded bytes; decoding happens later with our limits. Images in
// buffer views are read later from the checked view (tinygltf passes an
// unchecked pointer for those).
bool keepImageBytes(tinygltf::Image* image, const int, std::string*, std::string*, int, int, const unsigned char* bytes,
                    int size, void*) {
  // Images in buffer views keep image->image empty; convertMaterials reads them later through
  // view(), which checks the range.
  if (image->bufferView >= 0) return true;
  if (bytes && size > 0) image->image.assign(bytes, bytes + size);
  return true;
}

// ---------------------------------------------------------------------------
// Compressed files need a JSON rewrite before tinygltf 2.7 accepts them:
// - meshopt fallback buffers carry no data (and often no uri): they get an
//   internal uri that reads as zeros, filled later by decoding;
// - Draco primitives have index accessors without a buffer view, which
//   tinygltf refuses: the indices come from the Draco payload, so the
//   reference is dropped.

bool needsRewrite(std::string_view json) {
  // A plain substring test: any occurrence in the text, even inside a string value, sends the load
  // through the rewrite, which changes nothing for such a file.
  return json.find("_meshopt_compression") != std::string_view::npos ||
         json.find("KHR_draco_mesh_compression") != std::string_view::npos;
}

// Removes indices only from primitives whose extensions object holds the Draco extension; meshes
// or primitives of the wrong JSON type are skipped and left for tinygltf to judge.
void dropDracoIndices(nlohmann::json& doc) {
  auto meshes = doc.find("meshes");
  if (meshes == doc.end() || !meshes->is_array()) return;
  for (auto& mesh : *meshes) {
    if (!mesh.is_object() || !mesh.contains("primitives") || !mesh["primitives"].is_array()) continue;
    for (auto& prim : mesh["primitives"]) {
      if (!prim.is_object()) continue;
      auto ext = prim.find("extensions");
      if (ext != prim.end() && ext->is_object() && ext->contains("KHR_draco_mesh_compression")) prim.erase("indices");
    }
  }
}

std::string rewriteForTinygltf(std::string_view jsonText, std::span<const std::byte> glbBin, bool isGlb, FsContext& fs,
                               const LoadLimits& limits) {
  // Parses without exceptions (no callback, allow_exceptions false), so malformed JSON shows up as
  // a discarded value.
  auto doc = nlohmann::json::parse(jsonText.begin(), jsonText.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) fail("Invalid glTF: the JSON does not parse");
  dropDracoIndices(doc);
  auto buffers = doc.find("buffers");
  // Without a buffers array there is nothing to map, and only the Draco change is written back.
  if (buffers == doc.end() || !buffers->is_array()) return doc.dump();
  for (std::size_t i = 0; i < buffers->size(); ++i) {
    auto& b = (*buffers)[i];
    // Buffers that already name a uri, and entries that are not objects, stay as they are.
    if (!b.is_object() || b.contains("uri")) continue;
    auto len = b.find("byteLength");
    // byteLength must be an unsigned integer here; otherwise the buffer is left for tinygltf to
    // refuse.
    if (len == b.end() || !len->is_number_unsigned()) continue;
    std::uint64_t size = len->get<std::uint64_t>();
    bool fallback = false;
    if (auto ex = b.find("extensions"); ex != b.end() && ex->is_object()) {
      for (auto* name : {"EXT_meshopt_compression", "KHR_meshopt_compression"}) {
        auto e = ex->find(name);
        if (e != ex->end() && e->is_object() && e->value("fallback", false)) fallback = true;
      }
    }
    // A made-up uri per buffer position: buffer 2 gets the prefix followed by buffer/2.
    std::string uri = std::string(kInternalUri) + "buffer/" + std::to_string(i);
    if (fallback) {
      if (size > limits.maxBufferBytes) fail("Buffer " + std::to_string(i) + " is too large");
      // An empty span with a size makes fsRead hand back that many zero bytes, which decodeMeshopt
      // overwrites later.
      fs.internal[uri] = {{}, std::size_t(size)};
    } else if (isGlb && i == 0) {
      if (size > glbBin.size()) fail("Invalid GLB: buffer 0 is longer than the BIN chunk");
      fs.internal[uri] = {glbBin, std::size_t(size)};
    } else {
      // Other buffers without a uri get no uri, and tinygltf decides what to do with them.
      continue;
    }
    b["uri"] = uri;
  }
  return doc.dump();
}

// GLB container: 12-byte header, JSON chunk, optional BIN chunk.
bool splitGlb(std::span<const std::byte> data, std::string_view& json, std::span<const std::byte>& bin) {
  // Reads a 32-bit word in host byte order at a byte offset; every call is made only after the
  // range has been checked.
  auto u32 = [&](std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, data.data() + at, 4);
    return v;
  };
  // Twenty bytes cover the 12-byte header plus the first chunk's length and type words.
  if (data.size() < 20 || !startsWith(data, "glTF")) return false;
  // jsonLen is widened to 64 bits so that 20 + jsonLen cannot wrap.
  std::uint64_t jsonLen = u32(12);
  // The first chunk's type word must equal the constant checked here, and the whole chunk must fit
  // in the data.
  if (u32(16) != 0x4E4F534Au || 20 + jsonLen > data.size()) return false;
  json = std::string_view(reinterpret_cast<const char*>(data.data() + 20), std::size_t(jsonLen));
  std::uint64_t at = 20 + jsonLen;
  bin = {};
  // The BIN chunk is optional: a missing, mistyped or truncated one leaves bin empty instead of
  // failing the split.
  if (at + 8 <= data.size()) {
    std::uint64_t binLen = u32(std::size_t(at));
    if (u32(std::size_t(at + 4)) == 0x004E4942u && at + 8 + binLen <= data.size()) {
      bin = data.subspan(std::size_t(at + 8), std::size_t(binLen));
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Checked reading of buffer views and accessors.

// An optional reference: -1 (absent) or a position in a list of `size`.
// Other negative values are refused like those past the end.
bool badIndex(int i, std::size_t size) { return i < -1 || (i >= 0 && std::size_t(i) >= size); }

// Bytes per component for the six glTF component types; 0 marks an unknown type, which accessor()
// refuses.
int componentSize(int ct) {
  switch (ct) {
    case TINYGLTF_COMPONENT_TYPE_BYTE:
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE: return 1;
    case TINYGLTF_COMPONENT_TYPE_SHORT:
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT: return 2;
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT:
    case TINYGLTF_COMPONENT_TYPE_FLOAT: return 4;
    default: return 0;
  }
}

// Components per element; matrices count every entry, so MAT3 gives 9.
int componentCount(int type) {
  switch (type) {
    case TINYGLTF_TYPE_SCALAR: return 1;
    case TINYGLTF_TYPE_VEC2: return 2;
    case TINYGLTF_TYPE_VEC3: return 3;
    case TINYGLTF_TYPE_VEC4: return 4;
    case TINYGLTF_TYPE_MAT2: return 4;
    case TINYGLTF_TYPE_MAT3: return 9;
    case TINYGLTF_TYPE_MAT4: return 16;
    default: return 0;
  }
}

// Normalised signed values are divided by the positive maximum and clamped at -1, so a byte of
// -128 gives -1 instead of about -1.008.
float toFloat(const unsigned char* p, int ct, bool normalized) {
  switch (ct) {
    case TINYGLTF_COMPONENT_TYPE_FLOAT: {
      float v;
      std::memcpy(&v, p, 4);
      return v;
    }
    case TINYGLTF_COMPONENT_TYPE_BYTE: {
      auto v = std::int8_t(*p);
      return normalized ? std::max(v / 127.0f, -1.0f) : float(v);
    }
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE: return normalized ? *p / 255.0f : float(*p);
    case TINYGLTF_COMPONENT_TYPE_SHORT: {
      std::int16_t v;
      std::memcpy(&v, p, 2);
      return normalized ? std::max(v / 32767.0f, -1.0f) : float(v);
    }
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT: {
      std::uint16_t v;
      std::memcpy(&v, p, 2);
      return normalized ? v / 65535.0f : float(v);
    }
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT: {
      std::uint32_t v;
      std::memcpy(&v, p, 4);
      // The division is done in double because a float cannot hold 4294967295 exactly.
      return normalized ? float(v / 4294967295.0) : float(v);
    }
    default: return 0;
  }
}

// Reads unsigned index components; any other type yields 0, so callers refuse other types before
// calling.
std::uint32_t toUint(const unsigned char* p, int ct) {
  switch (ct) {
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE: return *p;
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT: {
      std::uint16_t v;
      std::memcpy(&v, p, 2);
      return v;
    }
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT: {
      std::uint32_t v;
      std::memcpy(&v, p, 4);
      return v;
    }
    default: return 0;
  }
}

// Turns a parsed tinygltf::Model into ModelData. Every index, count and byte range is checked
// before it is read, and the first failure is thrown as a LoadError. run() calls the passes in
// dependency order, and decodeMeshopt writes decoded data into the model's own buffers.
class Converter {
 public:
  Converter(tinygltf::Model& m, const LoadOptions& o) : m_(m), opt_(o) {}

  ModelData run();

 private:
  // Returns a buffer view's bytes after checking that the view and its buffer exist and that
  // offset plus length stay inside the buffer; the length test subtracts so it cannot overflow.
  std::span<const unsigned char> view(int index, const std::string& what) const {
    if (index < 0 || std::size_t(index) >= m_.bufferViews.size()) fail(what + ": buffer view " + std::to_string(index) + " does not exist");
    const auto& bv = m_.bufferViews[std::size_t(index)];
    if (bv.buffer < 0 || std::size_t(bv.buffer) >= m_.buffers.size()) fail(what + ": buffer " + std::to_string(bv.buffer) + " does not exist");
    const auto& data = m_.buffers[std::size_t(bv.buffer)].data;
    if (bv.byteOffset > data.size() || bv.byteLength > data.size() - bv.byteOffset) {
      fail(what + ": buffer view " + std::to_string(index) + " lies outside its buffer");
    }
    return {data.data() + bv.byteOffset, bv.byteLength};
  }

  const tinygltf::Accessor& accessor(int index, const std::string& what) const {
    if (index < 0 || std::size_t(index) >= m_.accessors.size()) fail(what + ": accessor " + std::to_string(index) + " does not exist");
    const auto& a = m_.accessors[std::size_t(index)];
    // glTF requires count >= 1; an empty accessor would reach the copies with no data.
    if (a.count == 0) fail(what + ": accessor " + std::to_string(index) + " has no elements (count must be at least 1)");
    // The count is bounded here, before any caller multiplies it.
    if (a.count > opt_.limits.maxElementCount) fail(what + ": accessor " + std::to_string(index) + " has too many elements");
    if (componentSize(a.componentType) == 0 || componentCount(a.type) == 0) fail(what + ": accessor " + std::to_string(index) + " has an invalid type");
    return a;
  }

  // total_ adds up across the whole model, so many small allocations together still hit
  // maxTotalBytes.
  void charge(std::uint64_t bytes) {
    total_ += bytes;
    if (total_ > opt_.limits.maxTotalBytes) fail("Model too large: decoded data exceeds the limit");
  }

  // The checked dense range of an accessor: first element and stride, or
  // nullptr for an accessor without a buffer view (zeros).
  const unsigned char* dense(const tinygltf::Accessor& a, int index, const std::string& what, std::size_t elem,
                             std::size_t& stride) {
    const std::string name = what + ": accessor " + std::to_string(index);
    const std::size_t cs = std::size_t(componentSize(a.componentType));
    // MAT2 and MAT3 with 1- or 2-byte components would have padded columns, and such layouts are
    // refused.
    if ((a.type == TINYGLTF_TYPE_MAT2 || a.type == TINYGLTF_TYPE_MAT3) && cs != 4) {
      fail(what + ": padded matrix accessors are not supported");
    }
    stride = elem;
    // Without a buffer view, stride stays elem and callers treat the nullptr as all zeros.
    if (a.bufferView < 0) return nullptr;
    auto bytes = view(a.bufferView, name);
    stride = m_.bufferViews[std::size_t(a.bufferView)].byteStride;
    // A byteStride of 0 means tightly packed.
    if (stride == 0) stride = elem;
    if (stride < elem) fail(name + " has a stride smaller than its element");
    if (a.count > 0) {
      // End of the last element, computed in 64 bits; offset 4, stride 12, count 3 and elem 12
      // give 4 + 24 + 12 = 40, which must not exceed the view's size.
      std::uint64_t end = std::uint64_t(a.byteOffset) + std::uint64_t(stride) * (a.count - 1) + elem;
      if (a.byteOffset > bytes.size() || end > bytes.size()) fail(name + " reads past the end of its buffer view");
    }
    return bytes.data() + a.byteOffset;
  }

  // Calls fn(elementIndex, pointer to the element's first component) for each
  // element, dense data first, then sparse substitutions. Zero-filled
  // accessors (no buffer view) yield nullptr. With denseDone the dense part
  // was already copied by the caller.
  template <class Fn>
  void forEachElement(const tinygltf::Accessor& a, int index, const std::string& what, Fn&& fn, bool denseDone = false) {
    const std::size_t elem = std::size_t(componentSize(a.componentType)) * std::size_t(componentCount(a.type));
    const std::string name = what + ": accessor " + std::to_string(index);
    if (!denseDone) {
      std::size_t stride = 0;
      const unsigned char* base = dense(a, index, what, elem, stride);
      // Zero-filled accessors still call fn once per element, with nullptr.
      for (std::size_t i = 0; i < a.count; ++i) fn(i, base ? base + i * stride : nullptr);
    }
    if (a.sparse.isSparse) {
      // Sparse entries may not outnumber the elements they replace.
      if (a.sparse.count < 0 || std::size_t(a.sparse.count) > a.count) fail(name + " has an invalid sparse count");
      std::size_t n = std::size_t(a.sparse.count);
      int ict = a.sparse.indices.componentType;
      std::size_t ics = std::size_t(componentSize(ict));
      if (ict != TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE && ict != TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT &&
          ict != TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT) {
        fail(name + " has an invalid sparse index type");
      }
      auto ib = view(a.sparse.indices.bufferView, name + " sparse indices");
      auto vb = view(a.sparse.values.bufferView, name + " sparse values");
      // Negative byte offsets are treated as 0.
      std::uint64_t io = std::uint64_t(std::max(0, a.sparse.indices.byteOffset));
      std::uint64_t vo = std::uint64_t(std::max(0, a.sparse.values.byteOffset));
      // Both sparse arrays are bounds-checked in full before the loop reads either.
      if (io + ics * n > ib.size() || vo + elem * n > vb.size()) fail(name + " sparse data lies outside its buffer view");
      for (std::size_t k = 0; k < n; ++k) {
        std::uint32_t target = toUint(ib.data() + io + k * ics, ict);
        // Every target must name an element. Entries are applied in order, so a repeated target
        // keeps its last value.
        if (target >= a.count) fail(name + " has a sparse index out of range");
        fn(target, vb.data() + vo + k * elem);
      }
    }
  }

  // Floats with `comps` components per element (0: the accessor's own).
  std::vector<float> floats(int index, int wantComps, const std::string& what) {
    const auto& a = accessor(index, what);
    int comps = componentCount(a.type);
    if (wantComps && comps != wantComps) fail(what + ": accessor " + std::to_string(index) + " has the wrong type");
    // Charged at 4 bytes per output float, whatever the source component size.
    charge(std::uint64_t(a.count) * std::uint64_t(comps) * 4);
    std::vector<float> out(a.count * std::size_t(comps));
    int ct = a.componentType;
    int cs = componentSize(ct);
    bool norm = a.normalized;
    bool copied = false;
    if (ct == TINYGLTF_COMPONENT_TYPE_FLOAT) {  // the common case: one copy
      std::size_t stride = 0, elem = std::size_t(comps) * 4;
      // Only contiguous float data takes the single memcpy of all count * comps floats;
      // forEachElement is then told to skip the dense pass and apply only sparse entries.
      if (const unsigned char* base = dense(a, index, what, elem, stride); base && stride == elem) {
        std::memcpy(out.data(), base, out.size() * 4);
        copied = true;
      }
    }
    forEachElement(a, index, what, [&](std::size_t i, const unsigned char* p) {
      float* d = &out[i * std::size_t(comps)];
      if (!p) {
        std::fill(d, d + comps, 0.0f);
      } else if (ct == TINYGLTF_COMPONENT_TYPE_FLOAT) {
        std::memcpy(d, p, std::size_t(comps) * 4);
      } else {
        for (int c = 0; c < comps; ++c) d[c] = toFloat(p + c * cs, ct, norm);
      }
    }, copied);
    return out;
  }

  // Like floats(), but only for unsigned integer components, widened to 32 bits; the component
  // count must match wantComps exactly.
  std::vector<std::uint32_t> uints(int index, int wantComps, const std::string& what) {
    const auto& a = accessor(index, what);
    int comps = componentCount(a.type);
    if (comps != wantComps) fail(what + ": accessor " + std::to_string(index) + " has the wrong type");
    int ct = a.componentType;
    if (ct != TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE && ct != TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT &&
        ct != TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT) {
      fail(what + ": accessor " + std::to_string(index) + " must hold unsigned integers");
    }
    charge(std::uint64_t(a.count) * std::uint64_t(comps) * 4);
    std::vector<std::uint32_t> out(a.count * std::size_t(comps));
    int cs = componentSize(ct);
    bool copied = false;
    std::size_t stride = 0, elem = std::size_t(cs) * std::size_t(comps);
    // Contiguous dense data is widened in one pass per component size; strided or zero-filled data
    // goes through forEachElement instead.
    if (const unsigned char* base = dense(a, index, what, elem, stride); base && stride == elem) {
      if (ct == TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT) {
        std::memcpy(out.data(), base, out.size() * 4);
      } else if (ct == TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT) {
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = toUint(base + i * 2, ct);
      } else {
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = base[i];
      }
      copied = true;
    }
    forEachElement(a, index, what, [&](std::size_t i, const unsigned char* p) {
      for (int c = 0; c < comps; ++c) out[i * std::size_t(comps) + std::size_t(c)] = p ? toUint(p + c * cs, ct) : 0;
    }, copied);
    return out;
  }

  // Reshapes a flat array into N-wide elements, one per comps floats. Missing components become 0,
  // except the fourth, which becomes 1, so an RGB colour becomes RGBA with alpha 1.
  template <std::size_t N>
  static std::vector<std::array<float, N>> pack(const std::vector<float>& flat, int comps) {
    std::vector<std::array<float, N>> out(flat.size() / std::size_t(comps));
    if (std::size_t(comps) == N) {
      static_assert(sizeof(std::array<float, N>) == N * sizeof(float));
      // When the widths match, one memcpy is enough; the static_assert rules out padding inside
      // std::array.
      std::memcpy(out.data(), flat.data(), out.size() * N * sizeof(float));
      return out;
    }
    for (std::size_t i = 0; i < out.size(); ++i) {
      for (std::size_t c = 0; c < N; ++c) out[i][c] = c < std::size_t(comps) ? flat[i * std::size_t(comps) + c] : (c == 3 ? 1.0f : 0.0f);
    }
    return out;
  }

  void decodeMeshopt();
  void convertImages(ModelData& out);
  TextureRef textureRef(int textureIndex, int texCoord, const tinygltf::ExtensionMap& ext, const std::string& what,
                        ModelData& out, bool srgb);
  void convertMaterials(ModelData& out);
  PrimitiveData convertPrimitive(const tinygltf::Primitive& p, const std::string& what, std::size_t materialCount);
  void convertMeshes(ModelData& out);
  void convertNodes(ModelData& out);
  void convertSkins(ModelData& out);
  void convertAnimations(ModelData& out);

  tinygltf::Model& m_;
  const LoadOptions& opt_;
  // Running total of the bytes passed to charge().
  std::uint64_t total_ = 0;
  std::vector<int> imageUse_;  // per image: 1 when used as colour (sRGB)
};

// ---------------------------------------------------------------------------

void Converter::decodeMeshopt() {
  // Each buffer view with either meshopt extension is decoded into its own range of its buffer,
  // often a fallback buffer that fsRead filled with zeros.
  for (std::size_t i = 0; i < m_.bufferViews.size(); ++i) {
    auto& bv = m_.bufferViews[i];
    const tinygltf::Value* ext = nullptr;
    for (auto* name : {"EXT_meshopt_compression", "KHR_meshopt_compression"}) {
      auto it = bv.extensions.find(name);
      if (it != bv.extensions.end() && it->second.IsObject()) ext = &it->second;
    }
    if (!ext) continue;
    std::string what = "Buffer view " + std::to_string(i) + " (meshopt)";
    // Numbers must be non-negative and below 9e15, where doubles still hold integers exactly;
    // fractions are truncated, and missing optional keys give 0.
    auto intOf = [&](const char* key, bool required) -> std::uint64_t {
      const auto& v = ext->Get(key);
      if (!v.IsNumber()) {
        if (required) fail(what + ": missing " + key);
        return 0;
      }
      double d = v.GetNumberAsDouble();
      if (!(d >= 0 && d < 9.0e15)) fail(what + ": invalid " + key);
      return std::uint64_t(d);
    };
    std::uint64_t src = intOf("buffer", true), off = intOf("byteOffset", false), len = intOf("byteLength", true);
    std::uint64_t stride = intOf("byteStride", true), count = intOf("count", true);
    std::string mode = ext->Get("mode").IsString() ? ext->Get("mode").Get<std::string>() : "";
    std::string filter = ext->Get("filter").IsString() ? ext->Get("filter").Get<std::string>() : "NONE";
    if (src >= m_.buffers.size()) fail(what + ": source buffer does not exist");
    const auto& srcData = m_.buffers[std::size_t(src)].data;
    // The compressed range is checked by subtraction, so off + len cannot overflow.
    if (off > srcData.size() || len > srcData.size() - off) fail(what + ": compressed data lies outside its buffer");
    std::uint64_t outSize = 0;
    // The output is count * stride bytes; mulWithin refuses products above maxBufferBytes without
    // wrapping.
    if (count > opt_.limits.maxElementCount || !mulWithin(count, stride, opt_.limits.maxBufferBytes, outSize)) fail(what + ": too large");
    if (bv.buffer < 0 || std::size_t(bv.buffer) >= m_.buffers.size()) fail(what + ": buffer does not exist");
    auto& dst = m_.buffers[std::size_t(bv.buffer)].data;
    // Decoded output must fit inside the destination view; count 100 with stride 12 needs 1200
    // bytes, so a 1000-byte view fails.
    if (bv.byteOffset > dst.size() || bv.byteLength > dst.size() - bv.byteOffset || outSize > bv.byteLength) {
      fail(what + ": decoded data does not fit its buffer view");
    }
    charge(outSize);
    // Decoding goes into a scratch vector, so a failure leaves the destination buffer untouched.
    std::vector<unsigned char> decoded(static_cast<std::size_t>(outSize));
    const unsigned char* in = srcData.data() + off;
    int rc = -1;
    // The library asserts on these preconditions; refuse instead.
    if (mode == "ATTRIBUTES") {
      // Attribute streams need a stride that is a multiple of 4, up to 256.
      if (stride == 0 || stride % 4 != 0 || stride > 256) fail(what + ": invalid stride for attributes");
      rc = meshopt_decodeVertexBuffer(decoded.data(), std::size_t(count), std::size_t(stride), in, std::size_t(len));
    } else if (mode == "TRIANGLES") {
      // Triangle streams use 2- or 4-byte indices and must hold whole triangles.
      if ((stride != 2 && stride != 4) || count % 3 != 0) fail(what + ": invalid triangle index layout");
      rc = meshopt_decodeIndexBuffer(decoded.data(), std::size_t(count), std::size_t(stride), in, std::size_t(len));
    } else if (mode == "INDICES") {
      if (stride != 2 && stride != 4) fail(what + ": invalid index layout");
      rc = meshopt_decodeIndexSequence(decoded.data(), std::size_t(count), std::size_t(stride), in, std::size_t(len));
    } else {
      fail(what + ": unknown mode '" + mode + "'");
    }
    // Any nonzero return from the decoders is reported as corrupt data.
    if (rc != 0) fail(what + ": corrupt compressed data");
    // Filters rewrite the decoded bytes in place and are accepted only in ATTRIBUTES mode with the
    // strides checked for each filter.
    if (filter == "OCTAHEDRAL") {
      if (mode != "ATTRIBUTES" || (stride != 4 && stride != 8)) fail(what + ": invalid octahedral filter layout");
      meshopt_decodeFilterOct(decoded.data(), std::size_t(count), std::size_t(stride));
    } else if (filter == "QUATERNION") {
      if (mode != "ATTRIBUTES" || stride != 8) fail(what + ": invalid quaternion filter layout");
      meshopt_decodeFilterQuat(decoded.data(), std::size_t(count), std::size_t(stride));
    } else if (filter == "EXPONENTIAL") {
      if (mode != "ATTRIBUTES" || stride % 4 != 0) fail(what + ": invalid exponential filter layout");
      meshopt_decodeFilterExp(decoded.data(), std::size_t(count), std::size_t(stride));
    } else if (filter != "NONE") {
      fail(what + ": unknown filter '" + filter + "'");
    }
    // The decoded bytes are copied into the view only after decoding and filtering have succeeded.
    std::memcpy(dst.data() + bv.byteOffset, decoded.data(), decoded.size());
  }
}

// Only sizes the image list and clears the colour-use marks. Decoding waits until convertMaterials
// has recorded which images hold colour.
void Converter::convertImages(ModelData& out) {
  out.images.resize(m_.images.size());
  imageUse_.assign(m_.images.size(), 0);
}

// Images are decoded after materials, once their colour use is known.
TextureRef Converter::textureRef(int textureIndex, int texCoord, const tinygltf::ExtensionMap& ext,
                                 const std::string& what, ModelData& out, bool srgb) {
  TextureRef ref;
  // Texture index -1 yields an empty reference.
  if (textureIndex < 0) return ref;
  if (std::size_t(textureIndex) >= m_.textures.size()) fail(what + ": texture " + std::to_string(textureIndex) + " does not exist");
  const auto& tex = m_.textures[std::size_t(textureIndex)];
  int source = tex.source;
  // A texture without a source may still name its image through an extension; only the AVIF
  // extension's source is taken.
  if (source < 0) {
    if (tex.extensions.count("KHR_texture_basisu") || tex.extensions.count("EXT_texture_webp") ||
        tex.extensions.count("EXT_texture_avif")) {
      // Only AVIF among these has a decoder here.
      auto av = tex.extensions.find("EXT_texture_avif");
      if (av != tex.extensions.end() && member(av->second, "source").IsInt()) {
        source = member(av->second, "source").GetNumberAsInt();
      } else {
        fail(std::string(kUnsupportedTexture) + ": texture " + std::to_string(textureIndex) +
             (tex.extensions.count("KHR_texture_basisu") ? " is KTX2/Basis" : " is WebP") + " without a fallback image");
      }
    } else {
      return ref;  // a texture without an image samples nothing
    }
  }
  if (std::size_t(source) >= m_.images.size()) fail(what + ": image " + std::to_string(source) + " does not exist");
  // PrimitiveData holds only sets 0 and 1 (uvs, uv2); other sets fall back to 0 with a warning.
  if (texCoord < 0 || texCoord > 1) {
    out.warnings.push_back(what + ": texture coordinate set " + std::to_string(texCoord) + " is not supported, using 0");
    texCoord = 0;
  }
  ref.image = source;
  ref.texCoord = texCoord;
  // An image is marked sRGB once any colour slot uses it; later non-colour uses do not clear the
  // mark.
  if (srgb) imageUse_[std::size_t(source)] = 1;
  if (tex.sampler >= 0) {
    if (std::size_t(tex.sampler) >= m_.samplers.size()) fail(what + ": sampler " + std::to_string(tex.sampler) + " does not exist");
    const auto& s = m_.samplers[std::size_t(tex.sampler)];
    // Unknown wrap codes become Repeat.
    auto wrap = [](int w) {
      return w == TINYGLTF_TEXTURE_WRAP_CLAMP_TO_EDGE     ? WrapMode::ClampToEdge
             : w == TINYGLTF_TEXTURE_WRAP_MIRRORED_REPEAT ? WrapMode::MirroredRepeat
                                                          : WrapMode::Repeat;
    };
    auto filter = [](int f, FilterMode dflt) {
      switch (f) {
        case TINYGLTF_TEXTURE_FILTER_NEAREST: return FilterMode::Nearest;
        case TINYGLTF_TEXTURE_FILTER_LINEAR: return FilterMode::Linear;
        case TINYGLTF_TEXTURE_FILTER_NEAREST_MIPMAP_NEAREST: return FilterMode::NearestMipmapNearest;
        case TINYGLTF_TEXTURE_FILTER_LINEAR_MIPMAP_NEAREST: return FilterMode::LinearMipmapNearest;
        case TINYGLTF_TEXTURE_FILTER_NEAREST_MIPMAP_LINEAR: return FilterMode::NearestMipmapLinear;
        case TINYGLTF_TEXTURE_FILTER_LINEAR_MIPMAP_LINEAR: return FilterMode::LinearMipmapLinear;
        default: return dflt;
      }
    };
    ref.sampler.wrapS = wrap(s.wrapS);
    ref.sampler.wrapT = wrap(s.wrapT);
    // Unset or unknown filters default to Linear for magnification and LinearMipmapLinear for
    // minification.
    ref.sampler.magFilter = filter(s.magFilter, FilterMode::Linear);
    ref.sampler.minFilter = filter(s.minFilter, FilterMode::LinearMipmapLinear);
  }
  // Malformed or missing parts of the transform fall back to offset 0, scale 1 and rotation 0.
  if (auto it = ext.find("KHR_texture_transform"); it != ext.end() && it->second.IsObject()) {
    const auto& v = it->second;
    TextureTransform t;
    auto num = [](const tinygltf::Value& x, float d) { return x.IsNumber() ? float(x.GetNumberAsDouble()) : d; };
    const auto& o = v.Get("offset");
    if (o.IsArray() && o.ArrayLen() == 2) t.offset = {num(o.Get(0), 0), num(o.Get(1), 0)};
    const auto& sc = v.Get("scale");
    if (sc.IsArray() && sc.ArrayLen() == 2) t.scale = {num(sc.Get(0), 1), num(sc.Get(1), 1)};
    t.rotation = num(v.Get("rotation"), 0);
    if (v.Get("texCoord").IsInt()) {
      int tc = v.Get("texCoord").GetNumberAsInt();
      // A texCoord override outside 0..1 is stored as -1.
      t.texCoord = tc >= 0 && tc <= 1 ? tc : -1;
    }
    ref.transform = t;
  }
  return ref;
}

// Vectors of the wrong length give the default.
Vec4 vec4Of(const std::vector<double>& v, Vec4 d) {
  if (v.size() != 4) return d;
  return {float(v[0]), float(v[1]), float(v[2]), float(v[3])};
}
Vec3 vec3Of(const std::vector<double>& v, Vec3 d) {
  if (v.size() != 3) return d;
  return {float(v[0]), float(v[1]), float(v[2])};
}

// First builds every material and marks which images its colour textures use, then decodes each
// image with the sRGB flag those marks imply. The order matters because img.srgb reads imageUse_.
void Converter::convertMaterials(ModelData& out) {
  for (std::size_t i = 0; i < m_.materials.size(); ++i) {
    const auto& src = m_.materials[i];
    std::string what = "Material " + std::to_string(i);
    MaterialData mat;
    mat.name = src.name;
    const auto& pbr = src.pbrMetallicRoughness;
    mat.baseColorFactor = vec4Of(pbr.baseColorFactor, {1, 1, 1, 1});
    mat.metallicFactor = float(pbr.metallicFactor);
    mat.roughnessFactor = float(pbr.roughnessFactor);
    mat.emissiveFactor = vec3Of(src.emissiveFactor, {0, 0, 0});
    mat.alphaMode = src.alphaMode == "BLEND" ? AlphaMode::Blend : src.alphaMode == "MASK" ? AlphaMode::Mask : AlphaMode::Opaque;
    mat.alphaCutoff = float(src.alphaCutoff);
    mat.doubleSided = src.doubleSided;
    mat.unlit = src.extensions.count("KHR_materials_unlit") > 0;
    if (auto it = src.extensions.find("KHR_materials_emissive_strength"); it != src.extensions.end()) {
      const auto& s = member(it->second, "emissiveStrength");
      if (s.IsNumber()) mat.emissiveStrength = float(s.GetNumberAsDouble());
    }
    mat.baseColorTexture = textureRef(pbr.baseColorTexture.index, pbr.baseColorTexture.texCoord,
                                      pbr.baseColorTexture.extensions, what, out, true);
    mat.metallicRoughnessTexture = textureRef(pbr.metallicRoughnessTexture.index, pbr.metallicRoughnessTexture.texCoord,
                                              pbr.metallicRoughnessTexture.extensions, what, out, false);
    mat.normalTexture = textureRef(src.normalTexture.index, src.normalTexture.texCoord, src.normalTexture.extensions, what, out, false);
    // Normal scale and occlusion strength are both stored in TextureRef::scale.
    mat.normalTexture.scale = float(src.normalTexture.scale);
    mat.occlusionTexture = textureRef(src.occlusionTexture.index, src.occlusionTexture.texCoord,
                                      src.occlusionTexture.extensions, what, out, false);
    mat.occlusionTexture.scale = float(src.occlusionTexture.strength);
    mat.emissiveTexture = textureRef(src.emissiveTexture.index, src.emissiveTexture.texCoord, src.emissiveTexture.extensions,
                                     what, out, true);
    out.materials.push_back(std::move(mat));
  }
  // Now decode the images with their colour-space flags.
  for (std::size_t i = 0; i < m_.images.size(); ++i) {
    const auto& src = m_.images[i];
    auto& img = out.images[i];
    // An image without a name is labelled by its uri.
    img.name = src.name.empty() ? src.uri : src.name;
    img.mimeType = src.mimeType;
    img.srgb = imageUse_[i] != 0;
    std::span<const std::byte> bytes;
    // Buffer-view images are read through view(), which checks the range tinygltf passed unchecked
    // to keepImageBytes.
    if (src.bufferView >= 0) {
      auto v = view(src.bufferView, "Image " + std::to_string(i));
      bytes = std::as_bytes(std::span(v));
    } else {
      bytes = std::as_bytes(std::span(src.image));
    }
    std::string label = "image " + std::to_string(i) + (img.name.empty() ? "" : " '" + img.name + "'");
    // KTX2 is refused whether it is found by magic bytes or by declared mime type.
    if (isKtx2(bytes) || src.mimeType == "image/ktx2") {
      fail(std::string(kUnsupportedTexture) + ": " + label + " is KTX2/Basis");
    }
    // Empty bytes, such as an unresolved uri, give a warning and an image that keeps only its uri,
    // not a failure.
    if (bytes.empty()) {
      out.warnings.push_back("Could not load " + label + (src.uri.empty() ? "" : " from '" + src.uri + "'"));
      if (src.bufferView < 0) img.uri = src.uri;
      continue;
    }
    // Encoded bytes are charged before decoding starts.
    charge(bytes.size());
    img.encoded.assign(bytes.begin(), bytes.end());
    if (!opt_.decodeImages) continue;
    ImageOptions io;
    io.flipY = opt_.flipImagesY;
    io.srgb = img.srgb;
    io.limits = opt_.limits;
    // Decodes with the model's limits, flip setting and this image's sRGB flag.
    auto r = loadImage(bytes, img.name, io);
    if (!r) {
      // Unsupported-format errors keep their prefix at the start of the message, so the
      // kUnsupportedTexture rule holds; other errors are wrapped.
      if (r.error.rfind(kUnsupportedTexture, 0) == 0) fail(r.error + " (" + label + ")");
      fail("Could not decode " + label + ": " + r.error);
    }
    charge(r->pixels.size() + r->pixelsFloat.size() * 4);
    // The decoded image keeps the encoded bytes and the name, and takes the declared mime type
    // when the decoder set none.
    r->encoded = std::move(img.encoded);
    r->name = img.name;
    if (r->mimeType.empty()) r->mimeType = img.mimeType;
    img = std::move(*r);
  }
}

PrimitiveData Converter::convertPrimitive(const tinygltf::Primitive& p, const std::string& what, std::size_t materialCount) {
  PrimitiveData prim;
  // A missing mode means triangles; modes past triangle fan are refused, so the cast stays within
  // the glTF mode numbers.
  int mode = p.mode < 0 ? TINYGLTF_MODE_TRIANGLES : p.mode;
  if (mode > TINYGLTF_MODE_TRIANGLE_FAN) fail(what + ": invalid primitive mode " + std::to_string(mode));
  prim.mode = PrimitiveMode(mode);
  // -1 (no material) is allowed; the material count comes from convertMaterials, which has already
  // run.
  if (badIndex(p.material, materialCount)) fail(what + ": material " + std::to_string(p.material) + " does not exist");
  prim.material = p.material;

  // Draco-compressed primitives take their attributes from the payload.
  DracoGeometry draco;
  bool isDraco = false;
  // Maps attribute names such as POSITION to the Draco unique ids listed in the extension.
  std::map<std::string, int> dracoIds;
  if (auto it = p.extensions.find("KHR_draco_mesh_compression"); it != p.extensions.end()) {
    const auto& ext = it->second;
    if (!member(ext, "bufferView").IsInt() || !member(ext, "attributes").IsObject()) fail(what + ": invalid Draco extension");
    auto bytes = view(member(ext, "bufferView").GetNumberAsInt(), what + " (Draco)");
    if (auto e = decodeDraco(std::as_bytes(bytes), opt_.limits, draco); !e.empty()) fail(what + ": " + e);
    // A Draco point cloud cannot back a glTF primitive.
    if (!draco.isMesh) fail(what + ": Draco payload is not a mesh");
    for (const auto& key : member(ext, "attributes").Keys()) {
      const auto& id = member(ext, "attributes").Get(key);
      if (id.IsInt()) dracoIds[key] = id.GetNumberAsInt();
    }
    // Charges a flat 64 bytes per point plus 4 per index for the Draco output.
    charge(draco.numPoints * 64 + draco.indices.size() * 4);
    isDraco = true;
  }

  // Fills flat with an attribute's floats and returns its component count, or 0 when absent. Draco
  // primitives take values from the payload by unique id, others from the accessor. Three
  // components are accepted where 4 are asked, which lets RGB colours through.
  auto attribute = [&](const char* name, int comps, std::vector<float>& flat) -> int {
    auto it = p.attributes.find(name);
    if (isDraco) {
      auto id = dracoIds.find(name);
      if (id == dracoIds.end()) {
        // An attribute named in the primitive but left out of the extension fails the load.
        if (it != p.attributes.end()) fail(what + ": attribute " + name + " is missing from the Draco payload");
        return 0;
      }
      const auto* a = draco.byUniqueId(id->second);
      if (!a) fail(what + ": Draco attribute " + name + " does not exist");
      int have = a->components;
      if (comps != 0 && have != comps && !(comps == 4 && have == 3)) fail(what + ": Draco attribute " + name + " has the wrong size");
      flat = a->values;
      // Integer attributes stored unnormalised but declared normalised.
      if (it != p.attributes.end() && std::size_t(it->second) < m_.accessors.size()) {
        const auto& acc = m_.accessors[std::size_t(it->second)];
        if (acc.normalized) {
          float scale = acc.componentType == TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE ? 255.0f
                        : acc.componentType == TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT ? 65535.0f
                        : acc.componentType == TINYGLTF_COMPONENT_TYPE_BYTE ? 127.0f
                        : acc.componentType == TINYGLTF_COMPONENT_TYPE_SHORT ? 32767.0f : 1.0f;
          bool raw = false;
          // Rescales only if some value exceeds 1 in magnitude, so payloads that store raw
          // integers are brought to 0..1; an unsigned-byte colour of 255 becomes 1.0.
          for (float v : flat) raw |= std::fabs(v) > 1.0f;
          if (raw)
            for (float& v : flat) v /= scale;
        }
      }
      return have;
    }
    if (it == p.attributes.end()) return 0;
    const auto& acc = accessor(it->second, what + " " + name);
    int have = componentCount(acc.type);
    if (comps != 0 && have != comps && !(comps == 4 && have == 3)) fail(what + ": attribute " + name + " has the wrong type");
    flat = floats(it->second, have, what + " " + name);
    return have;
  };

  std::vector<float> flat;
  // POSITION is required and sets n, the vertex count every other attribute must match.
  if (!attribute("POSITION", 3, flat)) fail(what + ": no POSITION attribute");
  prim.positions = pack<3>(flat, 3);
  const std::size_t n = prim.positions.size();
  auto checkCount = [&](std::size_t got, const char* name) {
    if (got != n) fail(what + ": attribute " + name + " has " + std::to_string(got) + " entries, POSITION has " + std::to_string(n));
  };
  if (attribute("NORMAL", 3, flat)) { prim.normals = pack<3>(flat, 3); checkCount(prim.normals.size(), "NORMAL"); }
  // Only 4-component tangents are kept; a 3-component one passes the lambda but is not stored.
  if (attribute("TANGENT", 4, flat) == 4) { prim.tangents = pack<4>(flat, 4); checkCount(prim.tangents.size(), "TANGENT"); }
  if (attribute("TEXCOORD_0", 2, flat)) { prim.uvs = pack<2>(flat, 2); checkCount(prim.uvs.size(), "TEXCOORD_0"); }
  if (attribute("TEXCOORD_1", 2, flat)) { prim.uv2 = pack<2>(flat, 2); checkCount(prim.uv2.size(), "TEXCOORD_1"); }
  // COLOR_0 is packed from its own width, so RGB gets alpha 1 through pack.
  if (int c = attribute("COLOR_0", 4, flat)) { prim.colors = pack<4>(flat, c); checkCount(prim.colors.size(), "COLOR_0"); }
  if (attribute("WEIGHTS_0", 4, flat)) { prim.weights = pack<4>(flat, 4); checkCount(prim.weights.size(), "WEIGHTS_0"); }

  auto joints = p.attributes.find("JOINTS_0");
  // Draco joints arrive as floats and must fall within 0..65535; fractional values are truncated
  // by the cast.
  if (isDraco && dracoIds.count("JOINTS_0")) {
    attribute("JOINTS_0", 4, flat);
    prim.joints.resize(flat.size() / 4);
    for (std::size_t i = 0; i < prim.joints.size(); ++i)
      for (int c = 0; c < 4; ++c) {
        float v = flat[i * 4 + std::size_t(c)];
        if (!(v >= 0 && v <= 65535)) fail(what + ": invalid joint index");
        prim.joints[i][std::size_t(c)] = std::uint16_t(v);
      }
  } else if (joints != p.attributes.end()) {
    auto j = uints(joints->second, 4, what + " JOINTS_0");
    prim.joints.resize(j.size() / 4);
    for (std::size_t i = 0; i < prim.joints.size(); ++i)
      for (int c = 0; c < 4; ++c) {
        if (j[i * 4 + std::size_t(c)] > 65535) fail(what + ": invalid joint index");
        prim.joints[i][std::size_t(c)] = std::uint16_t(j[i * 4 + std::size_t(c)]);
      }
  }
  if (!prim.joints.empty()) checkCount(prim.joints.size(), "JOINTS_0");
  // Example: JOINTS_0 without WEIGHTS_0 drops both.
  if (prim.joints.empty() != prim.weights.empty()) {
    prim.joints.clear();  // half a skin is no skin
    prim.weights.clear();
  }

  if (isDraco) {
    prim.indices = std::move(draco.indices);
  } else if (p.indices >= 0) {
    // Indices go through uints, so signed or float index accessors are refused.
    prim.indices = uints(p.indices, 1, what + " indices");
  }
  // Every index must name a vertex below the POSITION count.
  for (auto idx : prim.indices) {
    if (idx >= n) fail(what + ": index " + std::to_string(idx) + " out of range (" + std::to_string(n) + " vertices)");
  }
  // Without indices every vertex is drawn; triangles need a multiple of 3 and lines a multiple of
  // 2, so 7 vertices as triangles fails.
  std::size_t drawn = prim.indices.empty() ? n : prim.indices.size();
  if ((prim.mode == PrimitiveMode::Triangles && drawn % 3 != 0) || (prim.mode == PrimitiveMode::Lines && drawn % 2 != 0)) {
    fail(what + ": " + std::to_string(drawn) + " vertices do not make whole " +
         (prim.mode == PrimitiveMode::Lines ? "lines" : "triangles"));
  }

  // Morph targets keep only POSITION, NORMAL and TANGENT, each read as 3 floats and each required
  // to have n entries.
  for (std::size_t t = 0; t < p.targets.size(); ++t) {
    MorphTargetData target;
    std::string tw = what + " morph target " + std::to_string(t);
    for (auto& [name, acc] : p.targets[t]) {
      std::vector<Vec3>* dst = name == "POSITION" ? &target.positions
                               : name == "NORMAL" ? &target.normals
                               : name == "TANGENT" ? &target.tangents
                                                   : nullptr;
      if (!dst) continue;
      *dst = pack<3>(floats(acc, 3, tw + " " + name), 3);
      if (dst->size() != n) fail(tw + ": " + name + " has " + std::to_string(dst->size()) + " entries, POSITION has " + std::to_string(n));
    }
    prim.targets.push_back(std::move(target));
  }
  return prim;
}

void Converter::convertMeshes(ModelData& out) {
  for (std::size_t i = 0; i < m_.meshes.size(); ++i) {
    const auto& src = m_.meshes[i];
    MeshData mesh;
    mesh.name = src.name;
    for (double w : src.weights) mesh.weights.push_back(float(w));
    // SIZE_MAX means no primitive seen yet; after that, every primitive of the mesh must have the
    // same number of morph targets.
    std::size_t targets = SIZE_MAX;
    for (std::size_t k = 0; k < src.primitives.size(); ++k) {
      auto prim = convertPrimitive(src.primitives[k], "Mesh " + std::to_string(i) + " primitive " + std::to_string(k),
                                   out.materials.size());
      if (targets != SIZE_MAX && prim.targets.size() != targets) fail("Mesh " + std::to_string(i) + ": primitives have different morph target counts");
      targets = prim.targets.size();
      mesh.primitives.push_back(std::move(prim));
    }
    if (targets == SIZE_MAX) targets = 0;
    // Default weights are padded with zeros or cut to the target count.
    mesh.weights.resize(targets, 0.0f);
    const auto& names = member(src.extras, "targetNames");
    if (names.IsArray()) {
      for (std::size_t k = 0; k < names.ArrayLen(); ++k)
        mesh.targetNames.push_back(names.Get(int(k)).IsString() ? names.Get(int(k)).Get<std::string>() : std::string());
    }
    out.meshes.push_back(std::move(mesh));
  }
}

// Matrix (column-major) -> translation, rotation, scale.
void decompose(const std::vector<double>& m, NodeData& n) {
  // Column-major: the element at column c and row r sits at c * 4 + r, so the translation is
  // column 3.
  auto at = [&](int c, int r) { return m[std::size_t(c * 4 + r)]; };
  n.translation = {float(at(3, 0)), float(at(3, 1)), float(at(3, 2))};
  // Each axis scale is the length of that basis column.
  double sx = std::hypot(at(0, 0), at(0, 1), at(0, 2));
  double sy = std::hypot(at(1, 0), at(1, 1), at(1, 2));
  double sz = std::hypot(at(2, 0), at(2, 1), at(2, 2));
  double det = at(0, 0) * (at(1, 1) * at(2, 2) - at(2, 1) * at(1, 2)) - at(1, 0) * (at(0, 1) * at(2, 2) - at(2, 1) * at(0, 2)) +
               at(2, 0) * (at(0, 1) * at(1, 2) - at(1, 1) * at(0, 2));
  // A negative determinant means a mirror; negating the x scale absorbs it, so the rest is a
  // proper rotation.
  if (det < 0) sx = -sx;
  n.scale = {float(sx), float(sy), float(sz)};
  // With a zero scale the rotation cannot be recovered and keeps the node's default.
  if (sx == 0 || sy == 0 || sz == 0) return;
  double r[3][3];
  for (int row = 0; row < 3; ++row) {
    r[row][0] = at(0, row) / sx;
    r[row][1] = at(1, row) / sy;
    r[row][2] = at(2, row) / sz;
  }
  double x, y, z, w;
  double tr = r[0][0] + r[1][1] + r[2][2];
  // The branch follows the largest diagonal term so the square root stays large; the identity has
  // trace 3, so s = 0.25 and w = 1.
  if (tr > 0) {
    double s = 0.5 / std::sqrt(tr + 1.0);
    w = 0.25 / s;
    x = (r[2][1] - r[1][2]) * s;
    y = (r[0][2] - r[2][0]) * s;
    z = (r[1][0] - r[0][1]) * s;
  } else if (r[0][0] > r[1][1] && r[0][0] > r[2][2]) {
    double s = 2.0 * std::sqrt(1.0 + r[0][0] - r[1][1] - r[2][2]);
    w = (r[2][1] - r[1][2]) / s;
    x = 0.25 * s;
    y = (r[0][1] + r[1][0]) / s;
    z = (r[0][2] + r[2][0]) / s;
  } else if (r[1][1] > r[2][2]) {
    double s = 2.0 * std::sqrt(1.0 + r[1][1] - r[0][0] - r[2][2]);
    w = (r[0][2] - r[2][0]) / s;
    x = (r[0][1] + r[1][0]) / s;
    y = 0.25 * s;
    z = (r[1][2] + r[2][1]) / s;
  } else {
    double s = 2.0 * std::sqrt(1.0 + r[2][2] - r[0][0] - r[1][1]);
    w = (r[1][0] - r[0][1]) / s;
    x = (r[0][2] + r[2][0]) / s;
    y = (r[1][2] + r[2][1]) / s;
    z = 0.25 * s;
  }
  double len = std::sqrt(x * x + y * y + z * z + w * w);
  // Normalised because a non-orthogonal matrix leaves the quaternion off unit length.
  if (len > 0) n.rotation = {float(x / len), float(y / len), float(z / len), float(w / len)};
}

void Converter::convertNodes(ModelData& out) {
  const std::size_t count = m_.nodes.size();
  // parent[c] records each node's single parent and is filled while children are read.
  std::vector<int> parent(count, -1);
  for (std::size_t i = 0; i < count; ++i) {
    const auto& src = m_.nodes[i];
    std::string what = "Node " + std::to_string(i);
    NodeData node;
    node.name = src.name;
    if (src.matrix.size() == 16) {
      decompose(src.matrix, node);
    } else {
      node.translation = vec3Of(src.translation, {0, 0, 0});
      node.scale = vec3Of(src.scale, {1, 1, 1});
      Vec4 r = vec4Of(src.rotation, {0, 0, 0, 1});
      node.rotation = {r[0], r[1], r[2], r[3]};
    }
    if (badIndex(src.mesh, out.meshes.size())) fail(what + ": mesh " + std::to_string(src.mesh) + " does not exist");
    if (badIndex(src.skin, m_.skins.size())) fail(what + ": skin " + std::to_string(src.skin) + " does not exist");
    if (badIndex(src.camera, m_.cameras.size())) fail(what + ": camera " + std::to_string(src.camera) + " does not exist");
    node.mesh = src.mesh;
    // A skin applies only to a node that also has a mesh.
    node.skin = src.mesh >= 0 ? src.skin : -1;
    node.camera = src.camera;
    if (auto it = src.extensions.find("KHR_lights_punctual"); it != src.extensions.end() && member(it->second, "light").IsInt()) {
      int l = member(it->second, "light").GetNumberAsInt();
      if (l < 0 || std::size_t(l) >= m_.lights.size()) fail(what + ": light " + std::to_string(l) + " does not exist");
      node.light = l;
    }
    for (double w : src.weights) node.weights.push_back(float(w));
    node.extrasJson = src.extras_json_string;
    for (int c : src.children) {
      if (c < 0 || std::size_t(c) >= count) fail(what + ": child " + std::to_string(c) + " does not exist");
      // A second parent, or a node listing itself, is refused; if nodes 0 and 1 both list node 2,
      // the check fails at node 1.
      if (parent[std::size_t(c)] != -1 || std::size_t(c) == i) fail(what + ": node " + std::to_string(c) + " has more than one parent");
      parent[std::size_t(c)] = int(i);
      node.children.push_back(c);
    }
    out.nodes.push_back(std::move(node));
  }
  // With one parent each, a cycle is exactly a node unreachable from the
  // parentless ones; the walk also bounds the depth.
  std::vector<std::pair<int, std::uint32_t>> stack;
  std::size_t reached = 0;
  // Depth-first walk from every parentless node, counting each node reached.
  for (std::size_t i = 0; i < count; ++i)
    if (parent[i] == -1) stack.push_back({int(i), 1});
  while (!stack.empty()) {
    auto [n, depth] = stack.back();
    stack.pop_back();
    ++reached;
    // Roots count as depth 1.
    if (depth > opt_.limits.maxNodeDepth) fail("Node hierarchy is deeper than " + std::to_string(opt_.limits.maxNodeDepth) + " levels");
    for (int c : out.nodes[std::size_t(n)].children) stack.push_back({c, depth + 1});
  }
  // If nodes 0 and 1 list each other as children, neither is a root, reached stays 0, and the
  // cycle is reported.
  if (reached != count) fail("Node hierarchy contains a cycle");

  int sceneIndex = m_.defaultScene >= 0 ? m_.defaultScene : 0;
  // Without scenes, every parentless node becomes a root.
  if (m_.scenes.empty()) {
    for (std::size_t i = 0; i < count; ++i)
      if (parent[i] == -1) out.sceneRoots.push_back(int(i));
  } else {
    if (std::size_t(sceneIndex) >= m_.scenes.size()) fail("Default scene " + std::to_string(sceneIndex) + " does not exist");
    for (int r : m_.scenes[std::size_t(sceneIndex)].nodes) {
      if (r < 0 || std::size_t(r) >= count) fail("Scene root " + std::to_string(r) + " does not exist");
      if (parent[std::size_t(r)] != -1) fail("Scene root " + std::to_string(r) + " is also a child");
      out.sceneRoots.push_back(r);
    }
  }

  for (const auto& c : m_.cameras) {
    CameraData cam;
    cam.name = c.name;
    // Any type other than orthographic is read as perspective.
    if (c.type == "orthographic") {
      cam.type = CameraData::Type::Orthographic;
      cam.xmag = float(c.orthographic.xmag);
      cam.ymag = float(c.orthographic.ymag);
      cam.znear = float(c.orthographic.znear);
      cam.zfar = float(c.orthographic.zfar);
    } else {
      cam.yfov = float(c.perspective.yfov);
      cam.aspectRatio = float(c.perspective.aspectRatio);
      cam.znear = float(c.perspective.znear);
      cam.zfar = float(c.perspective.zfar);
    }
    out.cameras.push_back(std::move(cam));
  }
  for (const auto& l : m_.lights) {
    LightData light;
    light.name = l.name;
    // Unknown light types become point lights.
    light.type = l.type == "directional" ? LightData::Type::Directional : l.type == "spot" ? LightData::Type::Spot : LightData::Type::Point;
    light.color = vec3Of(l.color, {1, 1, 1});
    light.intensity = float(l.intensity);
    light.range = float(l.range);
    light.innerConeAngle = float(l.spot.innerConeAngle);
    light.outerConeAngle = float(l.spot.outerConeAngle);
    out.lights.push_back(std::move(light));
  }
}

void Converter::convertSkins(ModelData& out) {
  for (std::size_t i = 0; i < m_.skins.size(); ++i) {
    const auto& src = m_.skins[i];
    std::string what = "Skin " + std::to_string(i);
    SkinData skin;
    skin.name = src.name;
    for (int j : src.joints) {
      if (j < 0 || std::size_t(j) >= out.nodes.size()) fail(what + ": joint " + std::to_string(j) + " does not exist");
      skin.joints.push_back(j);
    }
    if (badIndex(src.skeleton, out.nodes.size())) fail(what + ": skeleton " + std::to_string(src.skeleton) + " does not exist");
    skin.skeleton = src.skeleton;
    // Joints without inverse bind matrices default to the identity.
    skin.inverseBindMatrices.assign(skin.joints.size(), kIdentity);
    if (src.inverseBindMatrices >= 0) {
      auto flat = floats(src.inverseBindMatrices, 16, what + " inverse bind matrices");
      // Matrices beyond the joint count are ignored.
      if (flat.size() / 16 < skin.joints.size()) fail(what + ": fewer inverse bind matrices than joints");
      for (std::size_t k = 0; k < skin.joints.size(); ++k) std::copy_n(&flat[k * 16], 16, skin.inverseBindMatrices[k].begin());
    }
    out.skins.push_back(std::move(skin));
  }
  // Joint indices of skinned primitives must name a joint of the skin.
  for (std::size_t i = 0; i < out.nodes.size(); ++i) {
    const auto& node = out.nodes[i];
    // Checked only now because it needs both the node's skin and the mesh's joint indices.
    if (node.skin < 0 || node.mesh < 0) continue;
    std::size_t joints = out.skins[std::size_t(node.skin)].joints.size();
    for (const auto& prim : out.meshes[std::size_t(node.mesh)].primitives)
      for (const auto& j : prim.joints)
        for (auto v : j)
          if (v >= joints) fail("Node " + std::to_string(i) + ": joint index " + std::to_string(v) + " out of range for its skin");
  }
}

void Converter::convertAnimations(ModelData& out) {
  for (std::size_t i = 0; i < m_.animations.size(); ++i) {
    const auto& src = m_.animations[i];
    std::string what = "Animation " + std::to_string(i);
    AnimationClip clip;
    clip.name = src.name;
    for (std::size_t c = 0; c < src.channels.size(); ++c) {
      const auto& ch = src.channels[c];
      std::string cw = what + " channel " + std::to_string(c);
      // A channel without a target is skipped with a warning, not failed.
      if (ch.target_node < 0) {
        out.warnings.push_back(cw + ": no target node, skipped");
        continue;
      }
      if (std::size_t(ch.target_node) >= out.nodes.size()) fail(cw + ": node " + std::to_string(ch.target_node) + " does not exist");
      if (ch.sampler < 0 || std::size_t(ch.sampler) >= src.samplers.size()) fail(cw + ": sampler " + std::to_string(ch.sampler) + " does not exist");
      const auto& s = src.samplers[std::size_t(ch.sampler)];
      AnimationChannel out_ch;
      out_ch.node = ch.target_node;
      if (ch.target_path == "translation") { out_ch.path = AnimationPath::Translation; out_ch.components = 3; }
      else if (ch.target_path == "rotation") { out_ch.path = AnimationPath::Rotation; out_ch.components = 4; }
      else if (ch.target_path == "scale") { out_ch.path = AnimationPath::Scale; out_ch.components = 3; }
      else if (ch.target_path == "weights") {
        out_ch.path = AnimationPath::Weights;
        const auto& node = out.nodes[std::size_t(ch.target_node)];
        // A weights channel is as wide as the mesh's morph target count.
        std::size_t targets = node.mesh >= 0 ? out.meshes[std::size_t(node.mesh)].weights.size() : 0;
        if (targets == 0) {
          out.warnings.push_back(cw + ": morph weights for a node without morph targets, skipped");
          continue;
        }
        out_ch.components = int(targets);
      } else {
        out.warnings.push_back(cw + ": unsupported path '" + ch.target_path + "', skipped");
        continue;
      }
      out_ch.interpolation = s.interpolation == "STEP" ? Interpolation::Step
                             : s.interpolation == "CUBICSPLINE" ? Interpolation::CubicSpline
                                                                : Interpolation::Linear;
      out_ch.times = floats(s.input, 1, cw + " input");
      for (std::size_t k = 0; k < out_ch.times.size(); ++k) {
        float t = out_ch.times[k];
        // Key times must be finite, non-negative and non-decreasing; equal neighbours pass.
        if (!std::isfinite(t) || t < 0 || (k > 0 && t < out_ch.times[k - 1])) fail(cw + ": key times must be finite and increasing");
      }
      auto values = floats(s.output, 0, cw + " output");
      // Cubic spline keys hold an in-tangent, a value and an out-tangent, so a rotation with 10
      // keys needs 10 * 4 * 3 = 120 floats.
      std::size_t perKey = std::size_t(out_ch.components) * (out_ch.interpolation == Interpolation::CubicSpline ? 3 : 1);
      if (values.size() != out_ch.times.size() * perKey) {
        fail(cw + ": " + std::to_string(values.size()) + " output values for " + std::to_string(out_ch.times.size()) + " keys");
      }
      out_ch.values = std::move(values);
      // The clip lasts until the latest final key time across its channels.
      if (!out_ch.times.empty()) clip.duration = std::max(clip.duration, out_ch.times.back());
      clip.channels.push_back(std::move(out_ch));
    }
    out.animations.push_back(std::move(clip));
  }
}

// Checks required extensions and buffer sizes, then decodes meshopt data into the buffers before
// anything reads them. Conversion then runs images before materials, which fill them; materials
// before meshes, which check material indices; and meshes before nodes, skins and animations.
ModelData Converter::run() {
  for (const auto& e : m_.extensionsRequired) {
    if (e == "KHR_texture_basisu") fail(std::string(kUnsupportedTexture) + ": the model requires KTX2/Basis textures");
    if (!knownRequiredExtension(e)) fail("Unsupported glTF extension required: " + e);
  }
  for (const auto& b : m_.buffers) {
    if (b.data.size() > opt_.limits.maxBufferBytes) fail("Buffer too large");
  }
  decodeMeshopt();
  ModelData out;
  // The model takes the default scene's name only when that scene index is valid.
  if (!m_.scenes.empty() && m_.defaultScene >= 0 && std::size_t(m_.defaultScene) < m_.scenes.size()) {
    out.name = m_.scenes[std::size_t(m_.defaultScene)].name;
  }
  convertImages(out);
  convertMaterials(out);
  convertMeshes(out);
  convertNodes(out);
  convertSkins(out);
  convertAnimations(out);
  return out;
}

}  // namespace

// Parses GLB or text glTF from memory with tinygltf, using the file callbacks above, then converts
// the result. Every exception is turned into a failed result, so nothing is thrown to the caller.
LoadResult<ModelData> loadGltf(std::span<const std::byte> data, bool binaryHint, const LoadOptions& options) {
  try {
    // Lengths above 32 bits are refused because the parser takes an unsigned length.
    if (data.size() > options.limits.maxBufferBytes || data.size() > 0xFFFFFFF0u) {
      return LoadResult<ModelData>::failure("Model file too large");
    }
    bool isGlb = startsWith(data, "glTF");
    // A binary hint without the magic fails; without the hint, the magic alone decides.
    if (binaryHint && !isGlb) return LoadResult<ModelData>::failure("Invalid GLB: missing 'glTF' header");

    tinygltf::TinyGLTF parser;
    FsContext fs;
    fs.options = &options;
    // fs is declared before the parse and outlives it, because the callbacks get only its address.
    parser.SetFsCallbacks(tinygltf::FsCallbacks{&fsExists, &fsExpand, &fsRead, &fsWrite, &fs});
    // Images are kept encoded here and decoded in convertMaterials.
    parser.SetImageLoader(&keepImageBytes, nullptr);
    parser.SetStoreOriginalJSONForExtrasAndExtensions(true);

    std::string_view json;
    std::span<const std::byte> bin;
    if (isGlb) {
      if (!splitGlb(data, json, bin)) return LoadResult<ModelData>::failure("Invalid GLB: broken container");
    } else {
      json = std::string_view(reinterpret_cast<const char*>(data.data()), data.size());
    }

    tinygltf::Model model;
    std::string err, warn;
    bool ok;
    // Files with compression extensions are rewritten and parsed as text, so a GLB's BIN chunk is
    // reached through its internal uri.
    if (needsRewrite(json)) {
      std::string text = rewriteForTinygltf(json, bin, isGlb, fs, options.limits);
      ok = parser.LoadASCIIFromString(&model, &err, &warn, text.c_str(), unsigned(text.size()), "");
    } else if (isGlb) {
      ok = parser.LoadBinaryFromMemory(&model, &err, &warn, reinterpret_cast<const unsigned char*>(data.data()),
                                       unsigned(data.size()), "");
    } else {
      ok = parser.LoadASCIIFromString(&model, &err, &warn, json.data(), unsigned(json.size()), "");
    }
    if (!ok) {
      while (!err.empty() && (err.back() == '\n' || err.back() == ' ')) err.pop_back();
      return LoadResult<ModelData>::failure("Invalid glTF: " + (err.empty() ? std::string("unreadable") : err));
    }
    Converter conv(model, options);
    auto out = conv.run();
    return LoadResult<ModelData>::success(std::move(out));
  } catch (const LoadError& e) {
    return LoadResult<ModelData>::failure(e.what());
  } catch (const std::bad_alloc&) {
    return LoadResult<ModelData>::failure("Out of memory loading the model");
  } catch (const std::exception& e) {
    return LoadResult<ModelData>::failure(std::string("Invalid glTF: ") + e.what());
  }
}

}  // namespace q::loaders::detail
