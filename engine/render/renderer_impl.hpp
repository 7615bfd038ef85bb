// Internal to the renderer: GL records and the renderer's private state.
#pragma once
#include <epoxy/gl.h>

#include <array>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/render/gl_internal.hpp"
#include "engine/render/renderer.hpp"

namespace q::render {

struct GeometryGpu {
  GpuHeapPtr heap;  // the renderer that made it
  GLuint vao = 0;
  GLuint vbo[kAttribCount] = {};
  GLuint ebo = 0;
  GLuint wireVao = 0, wireEbo = 0;
  GLsizei wireCount = 0;
  uint32_t version = 0;
  uint32_t wireVersion = 0;
  bool valid = false;
  std::string error;
  // Morph deltas as an RGBA32F texture: (target * vertexCount + v) * 2 + {0 pos, 1 normal}.
  GLuint morphTex = 0;
  bool morphNormals = false;
  size_t bytes = 0;
};

struct TextureGpu {
  GpuHeapPtr heap;  // the renderer that made it
  GLuint tex = 0;
  GLenum target = GL_TEXTURE_2D;
  bool hasMips = false;
  uint32_t version = 0;
  bool valid = false;
  size_t bytes = 0;
  bool owned = true;  // false: name belongs to a render target record
};

struct InstanceGpu {
  GpuHeapPtr heap;  // the renderer that made it
  GLuint vao = 0;
  GLuint matrixVbo = 0, colorVbo = 0;
  uint32_t version = 0;
  uint32_t geometryVersion = 0;
  uint32_t geometryId = 0;
  int capacity = 0;
  size_t bytes = 0;
};

struct ShadowGpu {
  GpuHeapPtr heap;  // the renderer that made it
  GLuint fbo[6] = {};
  GLuint depthTex = 0;   // 2D or cube depth texture
  GLuint momentsTex = 0, momentsBlurTex = 0, blurFbo[2] = {};
  GLuint depthRb = 0;
  int size = 0;
  bool cube = false;
  bool vsm = false;
  bool nearest = false;
  size_t bytes = 0;
};

struct RenderTargetGpu {
  GpuHeapPtr heap;  // the renderer that made it
  GLuint fbo = 0;
  GLuint depthRb = 0;
  bool complete = false;
  size_t bytes = 0;
};

// One linked program and its cached uniform locations.
struct Program {
  GLuint id = 0;
  std::string key;
  std::unordered_map<std::string, GLint> locations;
  GLint loc(const std::string& name) {
    auto it = locations.find(name);
    if (it != locations.end()) return it->second;
    GLint l = glGetUniformLocation(id, name.c_str());
    locations.emplace(name, l);
    return l;
  }
  // Frequently set built-ins, looked up once.
  GLint uModel = -1, uView = -1, uProj = -1, uWorldNormal = -1, uNormal = -1, uModelView = -1, uCamPos = -1,
        uReceiveShadow = -1, uMorphWeights = -1, uMorphCount = -1, uMorphVertexCount = -1, uBindMatrix = -1,
        uBindMatrixInverse = -1;
  int channelUnit[kChannelCount];
  int envSpecularUnit = -1, envIrradianceUnit = -1, boneUnit = -1, morphUnit = -1;
  std::vector<int> shadowUnits;        // 2D shadows (directional then spot)
  std::vector<int> pointShadowUnits;
  std::map<std::string, int> userSamplerUnits;  // custom shader sampler uniforms
  uint64_t passStamp = 0;       // pass whose per-pass uniforms are set
  uint32_t lastMaterial = 0;    // material whose values are set
  uint64_t lastMaterialPass = 0;
  bool custom = false;
  int lastReceiveShadow = -1;
  void* uniformCache = nullptr;  // renderer.cpp's per-program value cache
  Program() { for (int& u : channelUnit) u = -1; }
};

// Per material: the programs it used, by variant.
struct MaterialGpu {
  struct Entry {
    uint64_t renderer;  // GpuHeap::id of the renderer whose program this is
    uint64_t variant;   // object features + scene state
    uint32_t version;   // material version compiled for
    Program* program;   // may be an older good one when the newest failed
  };
  std::vector<Entry> entries;
};

struct ShadowInfo;

}  // namespace q::render
