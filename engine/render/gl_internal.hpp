// GL-side records of renderer objects, and the heap of the renderer that
// made them. Public headers never include GL; objects hold opaque pointers
// to these records. Destructors of geometries, textures and shadows may run
// with no context current, so they only queue their GL names on the heap of
// the renderer that made the record; that renderer deletes them at the start
// of its next frame (or in dispose()). Each renderer counts only its own
// records, so two renderers (a view and a preview) live side by side.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace q::render {

struct GpuCounters {
  int geometries = 0;
  int textures = 0;
  size_t bytes = 0;
};

// One renderer's GL names waiting for deletion, and its statistics. Records
// hold it by shared_ptr, so it outlives a renderer that goes before them;
// once closed (the renderer is gone) names queued here are dropped: they
// belonged to that renderer's context.
struct GpuHeap {
  std::mutex mu;
  std::vector<unsigned> buffers, textures, vaos, fbos, renderbuffers;
  GpuCounters counters;
  uint64_t id = 0;           // unique per renderer, never reused
  void* context = nullptr;   // the GL context it draws with (set by initGl)
  bool open = true;
};
using GpuHeapPtr = std::shared_ptr<GpuHeap>;

struct GeometryGpu;
struct TextureGpu;
struct ShadowGpu;
struct InstanceGpu;
struct RenderTargetGpu;

// Frees a record: its counts leave its heap, and its names go to `namesTo`
// when given (a renderer taking over a record of one that is gone, in the
// same context), else to its own heap while that is open.
void releaseGeometryGpu(GeometryGpu* g, GpuHeap* namesTo = nullptr);
void releaseTextureGpu(TextureGpu* t, GpuHeap* namesTo = nullptr);
void releaseShadowGpu(ShadowGpu* s, GpuHeap* namesTo = nullptr);
void releaseInstanceGpu(InstanceGpu* i, GpuHeap* namesTo = nullptr);
void releaseRenderTargetGpu(RenderTargetGpu* r, GpuHeap* namesTo = nullptr);

// Deletes the queued names; the heap's context must be current.
void drainDeleteQueue(GpuHeap& heap);

}  // namespace q::render
