// GL-side records of renderer objects, and the queue that frees them.
// Public headers never include GL; objects hold opaque pointers to these
// records. Destructors of geometries, textures and shadows may run with no
// context current, so they only queue their GL names; the renderer deletes
// queued names at the start of its next frame (or in dispose()).
#pragma once
#include <cstddef>
#include <cstdint>

namespace q::render {

struct GeometryGpu;
struct TextureGpu;
struct ShadowGpu;
struct InstanceGpu;
struct RenderTargetGpu;

void releaseGeometryGpu(GeometryGpu* g);
void releaseTextureGpu(TextureGpu* t);
void releaseShadowGpu(ShadowGpu* s);
void releaseInstanceGpu(InstanceGpu* i);
void releaseRenderTargetGpu(RenderTargetGpu* r);

// Process-wide counters for the statistics.
struct GpuCounters {
  int geometries = 0;
  int textures = 0;
  size_t bytes = 0;
};
GpuCounters& gpuCounters();

}  // namespace q::render
