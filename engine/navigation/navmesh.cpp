#include "engine/navigation/navmesh.hpp"
#include "engine/navigation/module.hpp"
#include "engine/navigation/navmesh_node.hpp"

#include <DetourCommon.h>
#include <DetourCrowd.h>
#include <DetourNavMesh.h>
#include <DetourNavMeshBuilder.h>
#include <DetourNavMeshQuery.h>
#include <DetourTileCache.h>
#include <DetourTileCacheBuilder.h>
#include <Recast.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "core/pending.hpp"
#include "core/worker_pool.hpp"

namespace q::navigation {

namespace {

constexpr unsigned short kWalkFlag = 1;
constexpr int kMaxPathPolys = 256;

// Owning handles for Recast's intermediate results.
template <class T, void (*Free)(T*)>
struct Owned {
  T* p;
  explicit Owned(T* ptr) : p(ptr) {}
  ~Owned() { Free(p); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  T& operator*() const { return *p; }
  T* operator->() const { return p; }
};
using Heightfield = Owned<rcHeightfield, rcFreeHeightField>;
using Compact = Owned<rcCompactHeightfield, rcFreeCompactHeightfield>;
using Contours = Owned<rcContourSet, rcFreeContourSet>;
using PolyMesh = Owned<rcPolyMesh, rcFreePolyMesh>;
using DetailMesh = Owned<rcPolyMeshDetail, rcFreePolyMeshDetail>;
using LayerSet = Owned<rcHeightfieldLayerSet, rcFreeHeightfieldLayerSet>;

// The tile cache keeps layers as they are: they are small and live in memory.
struct PlainCompressor : dtTileCacheCompressor {
  int maxCompressedSize(const int bufferSize) override { return bufferSize; }
  dtStatus compress(const unsigned char* buffer, const int bufferSize, unsigned char* compressed,
                    const int maxCompressedSize, int* compressedSize) override {
    if (bufferSize > maxCompressedSize) return DT_FAILURE | DT_BUFFER_TOO_SMALL;
    std::memcpy(compressed, buffer, std::size_t(bufferSize));
    *compressedSize = bufferSize;
    return DT_SUCCESS;
  }
  dtStatus decompress(const unsigned char* compressed, const int compressedSize, unsigned char* buffer,
                      const int maxBufferSize, int* bufferSize) override {
    if (compressedSize > maxBufferSize) return DT_FAILURE | DT_BUFFER_TOO_SMALL;
    std::memcpy(buffer, compressed, std::size_t(compressedSize));
    *bufferSize = compressedSize;
    return DT_SUCCESS;
  }
};

struct WalkableFlags : dtTileCacheMeshProcess {
  void process(dtNavMeshCreateParams* params, unsigned char* areas, unsigned short* flags) override {
    for (int i = 0; i < params->polyCount; ++i) flags[i] = areas[i] == DT_TILECACHE_WALKABLE_AREA ? kWalkFlag : 0;
  }
};

// Recast's config in cells from the node's settings in world units.
rcConfig baseConfig(const NavSettings& s) {
  rcConfig c{};
  c.cs = s.cellSize;
  c.ch = s.cellHeight;
  c.walkableSlopeAngle = s.walkableSlopeAngle;
  c.walkableHeight = int(std::ceil(s.walkableHeight / c.ch));
  c.walkableClimb = int(std::floor(s.walkableClimb / c.ch));
  c.walkableRadius = int(std::ceil(s.walkableRadius / c.cs));
  c.maxEdgeLen = int(s.maxEdgeLen / c.cs);
  c.maxSimplificationError = s.maxSimplificationError;
  c.minRegionArea = int(s.minRegionArea * s.minRegionArea);
  c.mergeRegionArea = int(s.mergeRegionArea * s.mergeRegionArea);
  c.maxVertsPerPoly = std::clamp(s.maxVertsPerPoly, 3, DT_VERTS_PER_POLYGON);
  c.detailSampleDist = s.detailSampleDist < 0.9f ? 0 : c.cs * s.detailSampleDist;
  c.detailSampleMaxError = c.ch * s.detailSampleMaxError;
  return c;
}

bool validSettings(const NavSettings& s, std::string& error) {
  const bool ok = s.cellSize > 0 && s.cellHeight > 0 && s.walkableHeight > 0 && s.walkableClimb >= 0 &&
                  s.walkableRadius >= 0 && s.tileSize > 0 && s.tileSize <= 1024 && std::isfinite(s.cellSize) &&
                  std::isfinite(s.cellHeight);
  if (!ok) error = "invalid navmesh settings (sizes must be positive)";
  return ok;
}

// Rasterizes the given triangles into a compact heightfield ready for regions.
std::unique_ptr<Compact> rasterize(rcContext& ctx, const Geometry& g, const std::vector<int>& tris,
                                   const rcConfig& cfg, std::string& error) {
  Heightfield solid(rcAllocHeightfield());
  if (!rcCreateHeightfield(&ctx, *solid, cfg.width, cfg.height, cfg.bmin, cfg.bmax, cfg.cs, cfg.ch)) {
    error = "could not create the heightfield";
    return nullptr;
  }
  const int nverts = int(g.verts.size() / 3), ntris = int(tris.size() / 3);
  std::vector<unsigned char> areas(std::size_t(ntris), 0);
  rcMarkWalkableTriangles(&ctx, cfg.walkableSlopeAngle, g.verts.data(), nverts, tris.data(), ntris, areas.data());
  if (!rcRasterizeTriangles(&ctx, g.verts.data(), nverts, tris.data(), areas.data(), ntris, *solid,
                            cfg.walkableClimb)) {
    error = "could not rasterize the triangles";
    return nullptr;
  }
  rcFilterLowHangingWalkableObstacles(&ctx, cfg.walkableClimb, *solid);
  rcFilterLedgeSpans(&ctx, cfg.walkableHeight, cfg.walkableClimb, *solid);
  rcFilterWalkableLowHeightSpans(&ctx, cfg.walkableHeight, *solid);
  auto chf = std::make_unique<Compact>(rcAllocCompactHeightfield());
  if (!rcBuildCompactHeightfield(&ctx, cfg.walkableHeight, cfg.walkableClimb, *solid, **chf) ||
      !rcErodeWalkableArea(&ctx, cfg.walkableRadius, **chf)) {
    error = "could not build the compact heightfield";
    return nullptr;
  }
  return chf;
}

// One navmesh tile's data (dtAlloc'd); size 0 for a tile with nothing walkable.
bool buildTileData(rcContext& ctx, const Geometry& g, const std::vector<int>& tris, const rcConfig& cfg,
                   const NavSettings& s, int tx, int ty, unsigned char*& data, int& size, std::string& error) {
  data = nullptr;
  size = 0;
  auto chf = rasterize(ctx, g, tris, cfg, error);
  if (!chf) return false;
  if (!rcBuildDistanceField(&ctx, **chf) ||
      !rcBuildRegions(&ctx, **chf, cfg.borderSize, cfg.minRegionArea, cfg.mergeRegionArea)) {
    error = "could not build the regions";
    return false;
  }
  Contours cset(rcAllocContourSet());
  if (!rcBuildContours(&ctx, **chf, cfg.maxSimplificationError, cfg.maxEdgeLen, *cset)) {
    error = "could not build the contours";
    return false;
  }
  PolyMesh pmesh(rcAllocPolyMesh());
  if (!rcBuildPolyMesh(&ctx, *cset, cfg.maxVertsPerPoly, *pmesh)) {
    error = "could not build the polygon mesh";
    return false;
  }
  DetailMesh dmesh(rcAllocPolyMeshDetail());
  if (!rcBuildPolyMeshDetail(&ctx, *pmesh, **chf, cfg.detailSampleDist, cfg.detailSampleMaxError, *dmesh)) {
    error = "could not build the detail mesh";
    return false;
  }
  if (pmesh->nverts == 0 || pmesh->npolys == 0) return true;
  if (pmesh->nverts >= 0xffff) {
    error = "too many vertices in one tile; use a smaller tile size";
    return false;
  }
  for (int i = 0; i < pmesh->npolys; ++i) pmesh->flags[i] = pmesh->areas[i] == RC_WALKABLE_AREA ? kWalkFlag : 0;
  dtNavMeshCreateParams p{};
  p.verts = pmesh->verts;
  p.vertCount = pmesh->nverts;
  p.polys = pmesh->polys;
  p.polyAreas = pmesh->areas;
  p.polyFlags = pmesh->flags;
  p.polyCount = pmesh->npolys;
  p.nvp = pmesh->nvp;
  p.detailMeshes = dmesh->meshes;
  p.detailVerts = dmesh->verts;
  p.detailVertsCount = dmesh->nverts;
  p.detailTris = dmesh->tris;
  p.detailTriCount = dmesh->ntris;
  p.walkableHeight = s.walkableHeight;
  p.walkableRadius = s.walkableRadius;
  p.walkableClimb = s.walkableClimb;
  p.tileX = tx;
  p.tileY = ty;
  rcVcopy(p.bmin, pmesh->bmin);
  rcVcopy(p.bmax, pmesh->bmax);
  p.cs = cfg.cs;
  p.ch = cfg.ch;
  p.buildBvTree = s.buildBvTree;
  if (!dtCreateNavMeshData(&p, &data, &size)) {
    error = "could not create the navmesh data";
    return false;
  }
  return true;
}

int tileBitsFor(int tiles) {
  int bits = 0;
  while ((1 << bits) < std::max(tiles, 1)) ++bits;
  return std::min(bits, 14);
}

// Sorts each triangle into every tile its xz bounds (plus a border) touch.
std::vector<std::vector<int>> trianglesByTile(const Geometry& g, const float* bmin, int tw, int th, float tcs,
                                              float border) {
  std::vector<std::vector<int>> out(std::size_t(tw) * std::size_t(th));
  for (std::size_t t = 0; t + 2 < g.tris.size(); t += 3) {
    float lo[2] = {1e30f, 1e30f}, hi[2] = {-1e30f, -1e30f};
    for (int k = 0; k < 3; ++k) {
      const float* v = &g.verts[std::size_t(g.tris[t + k]) * 3];
      lo[0] = std::min(lo[0], v[0]), hi[0] = std::max(hi[0], v[0]);
      lo[1] = std::min(lo[1], v[2]), hi[1] = std::max(hi[1], v[2]);
    }
    const int x0 = std::clamp(int(std::floor((lo[0] - border - bmin[0]) / tcs)), 0, tw - 1);
    const int x1 = std::clamp(int(std::floor((hi[0] + border - bmin[0]) / tcs)), 0, tw - 1);
    const int y0 = std::clamp(int(std::floor((lo[1] - border - bmin[2]) / tcs)), 0, th - 1);
    const int y1 = std::clamp(int(std::floor((hi[1] + border - bmin[2]) / tcs)), 0, th - 1);
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x) {
        auto& list = out[std::size_t(y) * tw + x];
        list.insert(list.end(), {g.tris[t], g.tris[t + 1], g.tris[t + 2]});
      }
  }
  return out;
}

}  // namespace

struct NavData {
  dtNavMesh* mesh = nullptr;
  dtTileCache* cache = nullptr;
  std::unique_ptr<dtTileCacheAlloc> alloc;
  std::unique_ptr<PlainCompressor> compressor;
  std::unique_ptr<WalkableFlags> process;
};

void NavDataDeleter::operator()(NavData* d) const {
  if (!d) return;
  dtFreeTileCache(d->cache);
  dtFreeNavMesh(d->mesh);
  delete d;
}

void Geometry::add(const std::vector<float>& meshVerts, const std::vector<int>& meshTris) {
  const int base = int(verts.size() / 3);
  verts.insert(verts.end(), meshVerts.begin(), meshVerts.end());
  for (int i : meshTris) tris.push_back(base + i);
}

namespace {

bool geometryValid(const Geometry& g, std::string& error) {
  if (g.tris.empty()) {
    error = "the sources have no triangles";
    return false;
  }
  const int n = int(g.verts.size() / 3);
  for (int i : g.tris)
    if (i < 0 || i >= n) {
      error = "a triangle index is out of range";
      return false;
    }
  for (float v : g.verts)
    if (!std::isfinite(v)) {
      error = "a vertex is not a finite number";
      return false;
    }
  return true;
}

NavDataPtr buildSolo(rcContext& ctx, const Geometry& g, const NavSettings& s, std::string& error) {
  rcConfig cfg = baseConfig(s);
  cfg.borderSize = std::max(0, int(s.borderSize));
  rcCalcBounds(g.verts.data(), int(g.verts.size() / 3), cfg.bmin, cfg.bmax);
  rcCalcGridSize(cfg.bmin, cfg.bmax, cfg.cs, &cfg.width, &cfg.height);
  unsigned char* data = nullptr;
  int size = 0;
  if (!buildTileData(ctx, g, g.tris, cfg, s, 0, 0, data, size, error)) return nullptr;
  if (!data) {
    error = "nothing walkable in the sources";
    return nullptr;
  }
  NavDataPtr out(new NavData);
  out->mesh = dtAllocNavMesh();
  if (dtStatusFailed(out->mesh->init(data, size, DT_TILE_FREE_DATA))) {
    dtFree(data);
    error = "could not initialise the navmesh";
    return nullptr;
  }
  return out;
}

struct TileGrid {
  float bmin[3], bmax[3];
  int tw = 0, th = 0;
  float tcs = 0;
};

TileGrid gridFor(const Geometry& g, const rcConfig& cfg, int tileSize) {
  TileGrid grid;
  rcCalcBounds(g.verts.data(), int(g.verts.size() / 3), grid.bmin, grid.bmax);
  int gw = 0, gh = 0;
  rcCalcGridSize(grid.bmin, grid.bmax, cfg.cs, &gw, &gh);
  grid.tw = (gw + tileSize - 1) / tileSize;
  grid.th = (gh + tileSize - 1) / tileSize;
  grid.tcs = float(tileSize) * cfg.cs;
  return grid;
}

// The config of one tile: its bounds widened by the border so neighbours meet.
rcConfig tileConfig(rcConfig cfg, const TileGrid& grid, int tileSize, int x, int y) {
  cfg.tileSize = tileSize;
  cfg.borderSize = cfg.walkableRadius + 3;
  cfg.width = cfg.height = tileSize + cfg.borderSize * 2;
  rcVcopy(cfg.bmin, grid.bmin);
  rcVcopy(cfg.bmax, grid.bmax);
  cfg.bmin[0] = grid.bmin[0] + float(x) * grid.tcs - float(cfg.borderSize) * cfg.cs;
  cfg.bmin[2] = grid.bmin[2] + float(y) * grid.tcs - float(cfg.borderSize) * cfg.cs;
  cfg.bmax[0] = grid.bmin[0] + float(x + 1) * grid.tcs + float(cfg.borderSize) * cfg.cs;
  cfg.bmax[2] = grid.bmin[2] + float(y + 1) * grid.tcs + float(cfg.borderSize) * cfg.cs;
  return cfg;
}

NavDataPtr buildTiled(rcContext& ctx, const Geometry& g, NavSettings s, std::string& error) {
  s.buildBvTree = true;
  const rcConfig base = baseConfig(s);
  const TileGrid grid = gridFor(g, base, s.tileSize);
  const int tileBits = tileBitsFor(grid.tw * grid.th);
  dtNavMeshParams params{};
  rcVcopy(params.orig, grid.bmin);
  params.tileWidth = params.tileHeight = grid.tcs;
  params.maxTiles = 1 << tileBits;
  params.maxPolys = 1 << (22 - tileBits);
  NavDataPtr out(new NavData);
  out->mesh = dtAllocNavMesh();
  if (dtStatusFailed(out->mesh->init(&params))) {
    error = "could not initialise the navmesh";
    return nullptr;
  }
  const float border = float(base.walkableRadius + 3) * base.cs;
  const auto byTile = trianglesByTile(g, grid.bmin, grid.tw, grid.th, grid.tcs, border);
  int tiles = 0;
  for (int y = 0; y < grid.th; ++y)
    for (int x = 0; x < grid.tw; ++x) {
      const auto& tris = byTile[std::size_t(y) * grid.tw + x];
      if (tris.empty()) continue;
      const rcConfig cfg = tileConfig(base, grid, s.tileSize, x, y);
      unsigned char* data = nullptr;
      int size = 0;
      if (!buildTileData(ctx, g, tris, cfg, s, x, y, data, size, error)) return nullptr;
      if (!data) continue;
      if (dtStatusFailed(out->mesh->addTile(data, size, DT_TILE_FREE_DATA, 0, nullptr))) {
        dtFree(data);
        error = "could not add a tile to the navmesh";
        return nullptr;
      }
      ++tiles;
    }
  if (!tiles) {
    error = "nothing walkable in the sources";
    return nullptr;
  }
  return out;
}

NavDataPtr buildTileCache(rcContext& ctx, const Geometry& g, const NavSettings& s, std::string& error) {
  const rcConfig base = baseConfig(s);
  const TileGrid grid = gridFor(g, base, s.tileSize);
  if (s.tileSize > 255) {
    error = "the tile cache needs a tile size of at most 255";
    return nullptr;
  }
  const int layers = std::max(1, s.expectedLayersPerTile);
  NavDataPtr out(new NavData);
  out->alloc = std::make_unique<dtTileCacheAlloc>();
  out->compressor = std::make_unique<PlainCompressor>();
  out->process = std::make_unique<WalkableFlags>();
  dtTileCacheParams tcp{};
  rcVcopy(tcp.orig, grid.bmin);
  tcp.cs = base.cs;
  tcp.ch = base.ch;
  tcp.width = tcp.height = s.tileSize;
  tcp.walkableHeight = s.walkableHeight;
  tcp.walkableRadius = s.walkableRadius;
  tcp.walkableClimb = s.walkableClimb;
  tcp.maxSimplificationError = s.maxSimplificationError;
  tcp.maxTiles = grid.tw * grid.th * layers;
  tcp.maxObstacles = std::max(1, s.maxObstacles);
  out->cache = dtAllocTileCache();
  if (dtStatusFailed(out->cache->init(&tcp, out->alloc.get(), out->compressor.get(), out->process.get()))) {
    error = "could not initialise the tile cache";
    return nullptr;
  }
  const int tileBits = tileBitsFor(grid.tw * grid.th * layers);
  dtNavMeshParams params{};
  rcVcopy(params.orig, grid.bmin);
  params.tileWidth = params.tileHeight = grid.tcs;
  params.maxTiles = 1 << tileBits;
  params.maxPolys = 1 << (22 - tileBits);
  out->mesh = dtAllocNavMesh();
  if (dtStatusFailed(out->mesh->init(&params))) {
    error = "could not initialise the navmesh";
    return nullptr;
  }
  const float border = float(base.walkableRadius + 3) * base.cs;
  const auto byTile = trianglesByTile(g, grid.bmin, grid.tw, grid.th, grid.tcs, border);
  int added = 0;
  for (int y = 0; y < grid.th; ++y)
    for (int x = 0; x < grid.tw; ++x) {
      const auto& tris = byTile[std::size_t(y) * grid.tw + x];
      if (tris.empty()) continue;
      const rcConfig cfg = tileConfig(base, grid, s.tileSize, x, y);
      auto chf = rasterize(ctx, g, tris, cfg, error);
      if (!chf) return nullptr;
      LayerSet lset(rcAllocHeightfieldLayerSet());
      if (!rcBuildHeightfieldLayers(&ctx, **chf, cfg.borderSize, cfg.walkableHeight, *lset)) {
        error = "could not build the heightfield layers";
        return nullptr;
      }
      for (int i = 0; i < std::min(lset->nlayers, layers); ++i) {
        const rcHeightfieldLayer& l = lset->layers[i];
        dtTileCacheLayerHeader h{};
        h.magic = DT_TILECACHE_MAGIC;
        h.version = DT_TILECACHE_VERSION;
        h.tx = x;
        h.ty = y;
        h.tlayer = i;
        rcVcopy(h.bmin, l.bmin);
        rcVcopy(h.bmax, l.bmax);
        h.width = (unsigned char)l.width;
        h.height = (unsigned char)l.height;
        h.minx = (unsigned char)l.minx;
        h.maxx = (unsigned char)l.maxx;
        h.miny = (unsigned char)l.miny;
        h.maxy = (unsigned char)l.maxy;
        h.hmin = (unsigned short)l.hmin;
        h.hmax = (unsigned short)l.hmax;
        unsigned char* data = nullptr;
        int size = 0;
        if (dtStatusFailed(dtBuildTileCacheLayer(out->compressor.get(), &h, l.heights, l.areas, l.cons, &data, &size)) ||
            dtStatusFailed(out->cache->addTile(data, size, DT_COMPRESSEDTILE_FREE_DATA, nullptr))) {
          dtFree(data);
          error = "could not add a layer to the tile cache";
          return nullptr;
        }
        ++added;
      }
      out->cache->buildNavMeshTilesAt(x, y, out->mesh);
    }
  if (!added) {
    error = "nothing walkable in the sources";
    return nullptr;
  }
  return out;
}

}  // namespace

NavDataPtr buildNavData(const Geometry& geometry, const NavSettings& settings, std::string& error) {
  if (!geometryValid(geometry, error) || !validSettings(settings, error)) return nullptr;
  rcContext ctx(false);
  if (settings.type == "Solo") return buildSolo(ctx, geometry, settings, error);
  if (settings.type == "Tiled") return buildTiled(ctx, geometry, settings, error);
  if (settings.type == "Tile cache") return buildTileCache(ctx, geometry, settings, error);
  error = "Unknown navmesh type: " + settings.type;
  return nullptr;
}

// ---- NavMesh ----

NavMesh::NavMesh() = default;
NavMesh::~NavMesh() { clear(); }

void NavMesh::clear() {
  dtFreeCrowd(crowd_);
  crowd_ = nullptr;
  dtFreeNavMeshQuery(query_);
  query_ = nullptr;
  data_.reset();
  agents_.clear();
  obstacles_.clear();
  accumulated_ = 0;
}

bool NavMesh::built() const { return data_ && data_->mesh; }
dtNavMesh* NavMesh::mesh() const { return data_ ? data_->mesh : nullptr; }
dtTileCache* NavMesh::tileCache() const { return data_ ? data_->cache : nullptr; }

void NavMesh::adopt(NavDataPtr data, const NavSettings& settings) {
  // Two overlapping builds: the one finishing last replaces the other whole.
  clear();
  settings_ = settings;
  data_ = std::move(data);
  query_ = dtAllocNavMeshQuery();
  query_->init(data_->mesh, 2048);
  if (settings.enableCrowd) {
    crowd_ = dtAllocCrowd();
    if (!crowd_->init(std::max(1, settings.maxAgentCount), std::max(0.01f, settings.maxAgentRadius), data_->mesh)) {
      dtFreeCrowd(crowd_);
      crowd_ = nullptr;
    }
  }
}

bool NavMesh::build(const Geometry& geometry, const NavSettings& settings, std::string& error) {
  clear();
  auto data = buildNavData(geometry, settings, error);
  if (!data) return false;
  adopt(std::move(data), settings);
  return true;
}

Task<bool> NavMesh::buildOn(WorkerPool& pool, Executor loop, Geometry geometry, NavSettings settings,
                           std::string& error) {
  clear();
  WorkerPool::Group group(pool);
  struct Result {
    std::shared_ptr<NavData> data;
    std::string error;
  };
  std::function<Result()> job = [geometry = std::move(geometry), settings]() {
    Result r;
    r.data = std::shared_ptr<NavData>(buildNavData(geometry, settings, r.error).release(), NavDataDeleter());
    return r;
  };
  Pending<Result> pending = group.compute<Result>(loop, std::move(job));
  std::weak_ptr<char> life = life_;
  Result r = co_await pending.wait();
  if (life.expired()) co_return false;
  if (!r.data) {
    error = r.error;
    co_return false;
  }
  // Take ownership back from the shared handle the job needed.
  auto* raw = new NavData(std::move(*r.data));
  r.data->mesh = nullptr;
  r.data->cache = nullptr;
  adopt(NavDataPtr(raw), settings);
  co_return true;
}

namespace {
const float kExtents[3] = {2, 4, 2};

bool nearest(dtNavMeshQuery* q, const dtQueryFilter& f, const Vec3& p, dtPolyRef& ref, float* at, std::string& error) {
  ref = 0;
  if (dtStatusFailed(q->findNearestPoly(p.data(), kExtents, &f, &ref, at)) || !ref) {
    error = "no navmesh polygon near (" + std::to_string(p[0]) + ", " + std::to_string(p[1]) + ", " +
            std::to_string(p[2]) + ")";
    return false;
  }
  return true;
}

dtQueryFilter walkFilter() {
  dtQueryFilter f;
  f.setIncludeFlags(kWalkFlag);
  f.setExcludeFlags(0);
  return f;
}
}  // namespace

std::optional<std::vector<Vec3>> NavMesh::computePath(const Vec3& start, const Vec3& end, std::string& error) {
  if (!query_) {
    error = "No navmesh available!";
    return std::nullopt;
  }
  const auto f = walkFilter();
  dtPolyRef a = 0, b = 0;
  float pa[3], pb[3];
  if (!nearest(query_, f, start, a, pa, error) || !nearest(query_, f, end, b, pb, error)) return std::nullopt;
  dtPolyRef polys[kMaxPathPolys];
  int npolys = 0;
  dtStatus st = query_->findPath(a, b, pa, pb, &f, polys, &npolys, kMaxPathPolys);
  if (dtStatusFailed(st) || npolys == 0) {
    error = "findPath failed (status " + std::to_string(st) + ")";
    return std::nullopt;
  }
  float endAt[3];
  dtVcopy(endAt, pb);
  // A partial path ends on its last polygon, as near to the goal as it gets.
  if (polys[npolys - 1] != b) query_->closestPointOnPoly(polys[npolys - 1], pb, endAt, nullptr);
  float straight[kMaxPathPolys * 3];
  int nstraight = 0;
  st = query_->findStraightPath(pa, endAt, polys, npolys, straight, nullptr, nullptr, &nstraight, kMaxPathPolys);
  if (dtStatusFailed(st)) {
    error = "findStraightPath failed (status " + std::to_string(st) + ")";
    return std::nullopt;
  }
  std::vector<Vec3> out(static_cast<std::size_t>(nstraight));
  for (int i = 0; i < nstraight; ++i) out[i] = {straight[i * 3], straight[i * 3 + 1], straight[i * 3 + 2]};
  return out;
}

std::optional<Vec3> NavMesh::findClosestPoint(const Vec3& point, std::string& error) {
  if (!query_) {
    error = "No navmesh available!";
    return std::nullopt;
  }
  dtPolyRef ref = 0;
  Vec3 at{};
  if (!nearest(query_, walkFilter(), point, ref, at.data(), error)) return std::nullopt;
  return at;
}

std::optional<Vec3> NavMesh::findRandomPointAroundCircle(const Vec3& centre, float radius, std::string& error) {
  if (!query_) {
    error = "No navmesh available!";
    return std::nullopt;
  }
  const auto f = walkFilter();
  dtPolyRef start = 0;
  float at[3];
  if (!nearest(query_, f, centre, start, at, error)) return std::nullopt;
  static thread_local std::mt19937 rng{std::random_device{}()};
  auto frand = []() { return std::uniform_real_distribution<float>(0, 1)(rng); };
  dtPolyRef ref = 0;
  Vec3 out{};
  const dtStatus st = query_->findRandomPointAroundCircle(start, at, radius, &f, +frand, &ref, out.data());
  if (dtStatusFailed(st) || !ref) {
    error = "findRandomPointAroundCircle failed (status " + std::to_string(st) + ")";
    return std::nullopt;
  }
  return out;
}

// ---- crowd ----

namespace {
bool needCrowd(dtCrowd* crowd, std::string& error) {
  if (!crowd) error = "No default crowd available!";
  return crowd;
}
}  // namespace

std::optional<int> NavMesh::addAgent(const Vec3& position, const AgentParams& a, std::string& error) {
  if (!needCrowd(crowd_, error)) return std::nullopt;
  dtCrowdAgentParams p{};
  p.radius = a.radius;
  p.height = a.height;
  p.maxAcceleration = a.maxAcceleration;
  p.maxSpeed = a.maxSpeed;
  p.collisionQueryRange = a.collisionQueryRange;
  p.pathOptimizationRange = a.pathOptimizationRange;
  p.separationWeight = a.separationWeight;
  p.updateFlags = DT_CROWD_ANTICIPATE_TURNS | DT_CROWD_OPTIMIZE_VIS | DT_CROWD_OPTIMIZE_TOPO |
                  DT_CROWD_OBSTACLE_AVOIDANCE | DT_CROWD_SEPARATION;
  const int index = crowd_->addAgent(position.data(), &p);
  if (index < 0) {
    error = "the crowd is full or the position is off the navmesh";
    return std::nullopt;
  }
  agents_[nextAgent_] = index;
  return nextAgent_++;
}

namespace {
int agentIndex(const std::map<int, int>& agents, int id, std::string& error) {
  auto it = agents.find(id);
  if (it == agents.end()) {
    error = "Agent not found!";
    return -1;
  }
  return it->second;
}
}  // namespace

bool NavMesh::moveAgent(int id, const Vec3& target, std::string& error) {
  if (!needCrowd(crowd_, error)) return false;
  const int index = agentIndex(agents_, id, error);
  if (index < 0) return false;
  dtPolyRef ref = 0;
  float at[3];
  if (dtStatusFailed(query_->findNearestPoly(target.data(), crowd_->getQueryExtents(), crowd_->getFilter(0), &ref, at)) ||
      !ref) {
    error = "the target is off the navmesh";
    return false;
  }
  return crowd_->requestMoveTarget(index, ref, at);
}

bool NavMesh::resetAgentMoveTarget(int id, std::string& error) {
  if (!needCrowd(crowd_, error)) return false;
  const int index = agentIndex(agents_, id, error);
  return index >= 0 && crowd_->resetMoveTarget(index);
}

std::optional<AgentInfo> NavMesh::getAgentInfo(int id, std::string& error) {
  if (!needCrowd(crowd_, error)) return std::nullopt;
  const int index = agentIndex(agents_, id, error);
  if (index < 0) return std::nullopt;
  const dtCrowdAgent* a = crowd_->getAgent(index);
  AgentInfo info;
  auto v = [](const float* p) { return Vec3{p[0], p[1], p[2]}; };
  info.position = v(a->npos);
  info.velocity = v(a->vel);
  info.target = v(a->targetPos);
  info.state = a->state;
  for (int i = 0; i < a->ncorners; ++i) info.corners.push_back(v(&a->cornerVerts[i * 3]));
  info.nextTargetInPath = a->ncorners > 0 ? info.corners.front() : info.position;
  return info;
}

bool NavMesh::removeAgent(int id, std::string& error) {
  if (!needCrowd(crowd_, error)) return false;
  const int index = agentIndex(agents_, id, error);
  if (index < 0) return false;
  crowd_->removeAgent(index);
  agents_.erase(id);
  return true;
}

void NavMesh::clearAgents() {
  if (crowd_)
    for (auto& [id, index] : agents_) crowd_->removeAgent(index);
  agents_.clear();
}

int NavMesh::update(double deltaSeconds) {
  if (!crowd_ || !(deltaSeconds > 0)) return 0;
  accumulated_ += deltaSeconds;
  int steps = 0;
  while (accumulated_ >= kStep && steps < kMaxSteps) {
    crowd_->update(float(kStep), nullptr);
    accumulated_ -= kStep;
    ++steps;
  }
  // Time the cap left over is dropped, so a long stall cannot snowball.
  if (steps == kMaxSteps) accumulated_ = std::min(accumulated_, kStep);
  return steps;
}

// ---- obstacles ----

namespace {
const char* kNoTileCache = "No tile cache available. Cannot do obstacle operations!";
}

std::optional<unsigned> NavMesh::addBoxObstacle(const Vec3& position, const Vec3& halfExtents, float angle,
                                                std::string& error) {
  if (!tileCache()) {
    error = kNoTileCache;
    return std::nullopt;
  }
  dtObstacleRef ref = 0;
  if (dtStatusFailed(tileCache()->addBoxObstacle(position.data(), halfExtents.data(), angle, &ref))) {
    error = "could not add the obstacle (too many obstacles or requests)";
    return std::nullopt;
  }
  obstacles_[nextObstacle_] = ref;
  return nextObstacle_++;
}

std::optional<unsigned> NavMesh::addCylinderObstacle(const Vec3& position, float radius, float height,
                                                     std::string& error) {
  if (!tileCache()) {
    error = kNoTileCache;
    return std::nullopt;
  }
  dtObstacleRef ref = 0;
  if (dtStatusFailed(tileCache()->addObstacle(position.data(), radius, height, &ref))) {
    error = "could not add the obstacle (too many obstacles or requests)";
    return std::nullopt;
  }
  obstacles_[nextObstacle_] = ref;
  return nextObstacle_++;
}

bool NavMesh::removeObstacle(unsigned id, std::string& error) {
  if (!tileCache()) {
    error = kNoTileCache;
    return false;
  }
  auto it = obstacles_.find(id);
  if (it == obstacles_.end()) {
    error = "Obstacle not found!";
    return false;
  }
  tileCache()->removeObstacle(it->second);
  obstacles_.erase(it);
  return true;
}

void NavMesh::clearObstacles() {
  if (tileCache())
    for (auto& [id, ref] : obstacles_) tileCache()->removeObstacle(ref);
  obstacles_.clear();
}

bool NavMesh::updateTileCache(std::string& error) {
  if (!tileCache()) {
    error = "No tile cache available!";
    return false;
  }
  bool upToDate = false;
  for (int i = 0; i < 5 && !upToDate; ++i) tileCache()->update(0, mesh(), &upToDate);
  return upToDate;
}

}  // namespace q::navigation

namespace q::navigation {

Task<void> Navigation::init() {
  static const bool loaded = [] {
    dtNavMesh* mesh = dtAllocNavMesh();
    dtNavMeshQuery* query = dtAllocNavMeshQuery();
    const bool ok = mesh && query;
    dtFreeNavMeshQuery(query);
    dtFreeNavMesh(mesh);
    return ok;
  }();
  if (!loaded) throw std::runtime_error("the Recast/Detour library could not allocate a navmesh");
  registerNavMeshNode();
  ready_ = true;
  co_return;
}

}  // namespace q::navigation
