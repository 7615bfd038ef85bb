// Uploads of geometry, instances, textures and bones; each record joins the heap of this renderer.
#include <cstring>

#include "core/log.hpp"
#include "engine/render/renderer_impl.hpp"

namespace q::render {

// Uploads the geometry's attributes, indices and morph deltas when its version differs from the
// one in its GPU record, and returns whether the geometry can be drawn. Each present attribute
// goes to the buffer and vertex location of the same index inside one VAO.
bool Renderer::Impl::uploadGeometry(Geometry& g) {
  claim(g.gpu, releaseGeometryGpu);
  // An unchanged version returns the earlier result, so invalid geometry is neither validated nor
  // logged again until it changes.
  if (g.gpu && g.gpu->version == g.version) return g.gpu->valid;
  if (!g.gpu) g.gpu = made(new GeometryGpu());
  GeometryGpu& G = *g.gpu;
  // A record still at version 0 has never finished a pass; the charge for a new record is made
  // only then.
  bool fresh = G.version == 0;
  std::string err;
  G.valid = g.validate(&err);
  if (!G.valid) {
    // Logs only when the message differs from the last one, so a geometry failing the same way
    // after several edits is reported once.
    if (G.error != err) q::log::error("[RENDER] " + err);
    G.error = err;
    // Recording the version on failure lets the early return above cover invalid geometry too.
    G.version = g.version;
    if (fresh) charge(1, 0, 0);
    return false;
  }
  if (!G.vao) glGenVertexArrays(1, &G.vao);
  bindVao(G.vao);
  size_t bytes = 0;
  for (int i = 0; i < kAttribCount; ++i) {
    const Attribute& a = g.attributes[i];
    if (!a.present()) {
      // With its array disabled a location reads its constant value, which is how the white colour
      // default below takes effect.
      glDisableVertexAttribArray(i);
      continue;
    }
    if (!G.vbo[i]) glGenBuffers(1, &G.vbo[i]);
    glBindBuffer(GL_ARRAY_BUFFER, G.vbo[i]);
    // Attribute data is float, 4 bytes per component, tightly packed (stride 0 below).
    glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(a.data.size() * 4), a.data.data(), GL_STATIC_DRAW);
    glEnableVertexAttribArray(i);
    glVertexAttribPointer(i, a.itemSize, GL_FLOAT, GL_FALSE, 0, nullptr);
    bytes += a.data.size() * 4;
  }
  // Absent colour reads as white.
  if (!g.has(Attrib::Color)) glVertexAttrib4f(int(Attrib::Color), 1, 1, 1, 1);
  if (!g.index.empty()) {
    if (!G.ebo) glGenBuffers(1, &G.ebo);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, G.ebo);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, GLsizeiptr(g.index.size() * 4), g.index.data(), GL_STATIC_DRAW);
    bytes += g.index.size() * 4;
  }
  // Unbinding the VAO keeps later element-buffer bindings from being recorded into it.
  bindVao(0);
  // Morph deltas into a float texture, 2 texels (position, normal) per vertex and target.
  if (!g.morphTargets.empty() && g.vertexCount() > 0) {
    size_t n = g.vertexCount();
    // Targets beyond kMaxMorph are ignored.
    size_t targets = std::min<size_t>(g.morphTargets.size(), kMaxMorph);
    // Example: 2 targets over 1000 vertices give 4000 texels, one row at width 4096. Texel
    // (t*n+v)*2 holds target t's position delta for vertex v and the next texel its normal delta,
    // xyz in RGB with A left at 0.
    size_t texels = targets * n * 2;
    // Rows are at most 4096 texels wide and no wider than the device limit; 4096 is assumed when
    // the limit is unknown.
    int w = std::min<int>(r.caps_.maxTextureSize > 0 ? r.caps_.maxTextureSize : 4096, 4096);
    // Rounded-up division, so a partial last row is still allocated.
    int h = int((texels + w - 1) / w);
    std::vector<float> data(size_t(w) * h * 4, 0.0f);
    G.morphNormals = false;
    for (size_t t = 0; t < targets; ++t) {
      const MorphTarget& mt = g.morphTargets[t];
      // Normals count as used when any target supplies them; targets without normals leave their
      // normal texels at zero.
      if (!mt.normals.empty()) G.morphNormals = true;
      for (size_t v = 0; v < n; ++v) {
        size_t i = (t * n + v) * 2;
        for (int c = 0; c < 3; ++c) {
          data[i * 4 + c] = mt.positions[v * 3 + c];
          if (!mt.normals.empty()) data[(i + 1) * 4 + c] = mt.normals[v * 3 + c];
        }
      }
    }
    // The data is built before this height check; an oversized result is only logged, the geometry
    // stays valid and the morph texture is not written.
    if (h > (r.caps_.maxTextureSize > 0 ? r.caps_.maxTextureSize : 4096)) {
      q::log::error("[RENDER] morph targets too large for a texture");
    } else {
      if (!G.morphTex) glGenTextures(1, &G.morphTex);
      glActiveTexture(GL_TEXTURE0);
      glBindTexture(GL_TEXTURE_2D, G.morphTex);
      // Keeps the renderer's record of unit 0 in step with the binding just made.
      if (!units.empty()) units[0] = {GL_TEXTURE_2D, G.morphTex, units[0].sampler};
      glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, w, h, 0, GL_RGBA, GL_FLOAT, data.data());
      // Nearest filtering reads each texel exactly, without blending neighbouring deltas.
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
      bytes += data.size() * 4;
    }
  }
  // Charges only the change in byte size since the last upload, so re-uploads do not add up.
  charge(fresh ? 1 : 0, 0, bytes - G.bytes);
  G.bytes = bytes;
  G.version = g.version;
  // Forces wireframeVao to rebuild its index buffer on next use.
  G.wireVersion = 0;
  return true;
}

// Builds, on first use after each geometry change, a separate VAO that shares the geometry's
// vertex buffers but draws line indices from wireframeIndex; `count` receives the number of
// indices. g.gpu must already exist, as uploadGeometry leaves it.
GLuint Renderer::Impl::wireframeVao(Geometry& g, GLsizei& count) {
  GeometryGpu& G = *g.gpu;
  if (G.wireVersion != g.version) {
    const auto& idx = g.wireframeIndex();
    if (!G.wireVao) glGenVertexArrays(1, &G.wireVao);
    bindVao(G.wireVao);
    for (int i = 0; i < kAttribCount; ++i) {
      // Only attributes with both a buffer and data are wired; other locations are left untouched.
      if (!G.vbo[i] || !g.attributes[i].present()) continue;
      glBindBuffer(GL_ARRAY_BUFFER, G.vbo[i]);
      glEnableVertexAttribArray(i);
      glVertexAttribPointer(i, g.attributes[i].itemSize, GL_FLOAT, GL_FALSE, 0, nullptr);
    }
    if (!G.wireEbo) glGenBuffers(1, &G.wireEbo);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, G.wireEbo);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, GLsizeiptr(idx.size() * 4), idx.data(), GL_STATIC_DRAW);
    G.wireCount = GLsizei(idx.size());
    G.wireVersion = g.version;
    bindVao(0);
  }
  count = G.wireCount;
  return G.wireVao;
}

// Returns a VAO joining the geometry's vertex buffers with per-instance matrix and colour buffers.
// Its layout is rebuilt when the geometry object or its version changes; instance data is re-sent
// when the mesh's instanceVersion changes. Requires g.gpu from uploadGeometry.
GLuint Renderer::Impl::instanceVao(InstancedMesh& im, Geometry& g) {
  claim(im.gpuInstances, releaseInstanceGpu);
  if (!im.gpuInstances) im.gpuInstances = made(new InstanceGpu());
  InstanceGpu& I = *im.gpuInstances;
  bool rebuildVao = I.geometryId != g.id() || I.geometryVersion != g.version || !I.vao;
  if (rebuildVao) {
    if (!I.vao) glGenVertexArrays(1, &I.vao);
    bindVao(I.vao);
    GeometryGpu& G = *g.gpu;
    for (int i = 0; i < kAttribCount; ++i) {
      if (!G.vbo[i] || !g.attributes[i].present()) { glDisableVertexAttribArray(i); continue; }
      glBindBuffer(GL_ARRAY_BUFFER, G.vbo[i]);
      glEnableVertexAttribArray(i);
      glVertexAttribPointer(i, g.attributes[i].itemSize, GL_FLOAT, GL_FALSE, 0, nullptr);
    }
    if (!g.has(Attrib::Color)) glVertexAttrib4f(int(Attrib::Color), 1, 1, 1, 1);
    if (G.ebo) glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, G.ebo);
    if (!I.matrixVbo) glGenBuffers(1, &I.matrixVbo);
    glBindBuffer(GL_ARRAY_BUFFER, I.matrixVbo);
    // A 4x4 float matrix takes four consecutive locations, one 16-byte column each, with a 64-byte
    // stride; divisor 1 advances them once per instance rather than per vertex.
    for (int c = 0; c < 4; ++c) {
      glEnableVertexAttribArray(kInstanceMatrixLocation + c);
      glVertexAttribPointer(kInstanceMatrixLocation + c, 4, GL_FLOAT, GL_FALSE, 64,
                            reinterpret_cast<void*>(uintptr_t(c * 16)));
      glVertexAttribDivisor(kInstanceMatrixLocation + c, 1);
    }
    if (!I.colorVbo) glGenBuffers(1, &I.colorVbo);
    glBindBuffer(GL_ARRAY_BUFFER, I.colorVbo);
    glEnableVertexAttribArray(kInstanceColorLocation);
    glVertexAttribPointer(kInstanceColorLocation, 3, GL_FLOAT, GL_FALSE, 0, nullptr);
    glVertexAttribDivisor(kInstanceColorLocation, 1);
    I.geometryId = g.id();
    I.geometryVersion = g.version;
    // Zero forces the instance data below to be re-sent into the rebuilt VAO's buffers.
    I.version = 0;
  }
  if (I.version != im.instanceVersion) {
    bindVao(I.vao);
    // Only as many instances as there are matrices are uploaded. Example: count 10 with 8 matrices
    // and 5 colours gives n = 8, and instances 5 to 7 keep white (1, 1, 1).
    int n = std::min<int>(im.count, int(im.instanceMatrices.size()));
    glBindBuffer(GL_ARRAY_BUFFER, I.matrixVbo);
    glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(n) * 64, im.instanceMatrices.data(), GL_DYNAMIC_DRAW);
    std::vector<float> cols(size_t(n) * 3, 1.0f);
    for (int i = 0; i < n && size_t(i) < im.instanceColors.size(); ++i) {
      cols[i * 3] = im.instanceColors[i].x;
      cols[i * 3 + 1] = im.instanceColors[i].y;
      cols[i * 3 + 2] = im.instanceColors[i].z;
    }
    glBindBuffer(GL_ARRAY_BUFFER, I.colorVbo);
    glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(cols.size() * 4), cols.data(), GL_DYNAMIC_DRAW);
    size_t bytes = size_t(n) * 64 + cols.size() * 4;
    // Charges only the change in bytes.
    charge(0, 0, bytes - I.bytes);
    I.bytes = bytes;
    I.version = im.instanceVersion;
  }
  return I.vao;
}

// Uploads a 2D texture's CPU pixels as RGBA, 8-bit or float, flipping rows on the way, and returns
// whether the texture can be sampled.
bool Renderer::Impl::uploadTexture(Texture& t) {
  claim(t.gpu, releaseTextureGpu);
  // With the version unchanged, or with no CPU pixels to send (textures the renderer fills
  // itself), the earlier validity stands.
  if (t.gpu && (t.gpu->version == t.version || (t.pixels8.empty() && t.pixelsF.empty()))) return t.gpu->valid;
  // No GPU record and no pixels: nothing to upload.
  if (t.pixels8.empty() && t.pixelsF.empty()) return false;
  bool fresh = !t.gpu;
  if (!t.gpu) t.gpu = made(new TextureGpu());
  TextureGpu& T = *t.gpu;
  // Set before validation, so an invalid texture is not retried until markChanged.
  T.version = t.version;
  int maxSize = r.caps_.maxTextureSize > 0 ? r.caps_.maxTextureSize : 4096;
  // 4 bytes per texel for 8-bit RGBA, 16 for float RGBA.
  size_t bpp = t.pixelsF.empty() ? 4 : 16;
  size_t need = size_t(t.width) * t.height * bpp;
  // Pixel data must be exactly width × height RGBA texels: a 2×3 8-bit image needs 24 bytes, a
  // float one 24 floats (96 bytes). Only Tex2D is uploaded here; other kinds fail.
  if (t.width <= 0 || t.height <= 0 || t.width > maxSize || t.height > maxSize ||
      (t.pixelsF.empty() ? t.pixels8.size() * 1 : t.pixelsF.size() * 4) != need || t.kind != Texture::Kind::Tex2D) {
    // Logged on the first attempt or when a valid texture turns invalid, not on every retry.
    if (T.valid || fresh) q::log::error("[RENDER] texture '" + t.name + "' has an invalid size or pixel count");
    T.valid = false;
    return false;
  }
  if (!T.tex) {
    glGenTextures(1, &T.tex);
    charge(0, 1, 0);
  }
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, T.tex);
  if (!units.empty()) units[0].target = GL_TEXTURE_2D, units[0].tex = T.tex;
  // Byte alignment makes GL read rows tightly packed, matching `row` below.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  // Files store the top row first; GL wants the bottom row first.
  size_t row = size_t(t.width) * bpp;
  std::vector<uint8_t> flipped(need);
  const uint8_t* src = t.pixelsF.empty() ? t.pixels8.data() : reinterpret_cast<const uint8_t*>(t.pixelsF.data());
  // Destination row y takes source row height-1-y: for height 3, rows 0, 1, 2 come from 2, 1, 0.
  for (int y = 0; y < t.height; ++y) std::memcpy(flipped.data() + size_t(y) * row, src + size_t(t.height - 1 - y) * row, row);
  if (t.pixelsF.empty()) {
    glTexImage2D(GL_TEXTURE_2D, 0, t.srgb ? GL_SRGB8_ALPHA8 : GL_RGBA8, t.width, t.height, 0, GL_RGBA,
                 GL_UNSIGNED_BYTE, flipped.data());
  } else {
    // 32-bit float storage where the device filters it linearly, otherwise half-float.
    glTexImage2D(GL_TEXTURE_2D, 0, r.caps_.floatLinearFilter ? GL_RGBA32F : GL_RGBA16F, t.width, t.height, 0,
                 GL_RGBA, GL_FLOAT, flipped.data());
  }
  T.hasMips = t.generateMipmaps;
  if (T.hasMips) glGenerateMipmap(GL_TEXTURE_2D);
  // Only the minification filter is set here, matching whether mipmaps were built.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, T.hasMips ? GL_LINEAR_MIPMAP_LINEAR : GL_LINEAR);
  // The charge uses byteSize() rather than `need`.
  size_t bytes = t.byteSize();
  charge(0, 0, bytes - T.bytes);
  T.bytes = bytes;
  T.valid = true;
  T.target = GL_TEXTURE_2D;
  return true;
}

void Renderer::Impl::bindSlot(int unit, const TextureSlot& slot, bool env) {
  Texture& t = *slot.texture;
  claim(t.gpu, releaseTextureGpu);
  // Any texture with CPU pixels goes through uploadTexture, which returns at once when its version
  // is unchanged; pixel-less ones go through only when they have no record yet.
  if (!t.gpu || (!t.pixels8.empty() || !t.pixelsF.empty())) uploadTexture(t);
  if (!t.gpu || !t.gpu->valid) {
    bindTexture(unit, GL_TEXTURE_2D, blackTex2D, 0);
    return;
  }
  // The sampler also depends on whether mipmaps exist and on `env`.
  bindTexture(unit, t.gpu->target, t.gpu->tex, samplerFor(slot.sampler, t.gpu->hasMips, env));
}

// Re-sends the skeleton's bone matrices as a float texture on every call, four RGBA texels per
// bone. m.skeleton must not be null; returns false when there are no bones.
bool Renderer::Impl::uploadBones(Mesh& m) {
  Skeleton& s = *m.skeleton;
  s.update();
  if (s.bones.empty()) return false;
  claim(s.gpuBoneTexture, releaseTextureGpu);
  if (!s.gpuBoneTexture) {
    s.gpuBoneTexture = made(new TextureGpu());
    glGenTextures(1, &s.gpuBoneTexture->tex);
    charge(0, 1, 0);
  }
  int texels = int(s.bones.size()) * 4;
  // Example: 300 bones need 1200 texels, giving w = 1024 and h = 2; texels past the copied
  // matrices stay zero.
  int w = std::min(texels, 1024), h = (texels + w - 1) / w;
  std::vector<float> data(size_t(w) * h * 4, 0.0f);
  std::copy(s.boneMatrices.begin(), s.boneMatrices.end(), data.begin());
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, s.gpuBoneTexture->tex);
  if (!units.empty()) units[0].target = GL_TEXTURE_2D, units[0].tex = s.gpuBoneTexture->tex;
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, w, h, 0, GL_RGBA, GL_FLOAT, data.data());
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  size_t bytes = data.size() * 4;
  charge(0, 0, bytes - s.gpuBoneTexture->bytes);
  s.gpuBoneTexture->bytes = bytes;
  s.gpuBoneTexture->valid = true;
  return true;
}

}  // namespace q::render
