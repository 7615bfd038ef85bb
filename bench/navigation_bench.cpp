// Rebuilding a tiled navmesh of 48x48 tiles (a 2 m grid floor with a pillar
// every 8 m), against the bare Recast/Detour calls for the same tiles with
// each tile's triangles chosen beforehand. Both build identical tiles; the
// difference is our sorting of triangles into tiles and bookkeeping.
// Goal: ours <= 1.2x the bare calls.
//
// Run: build/bin/navigation_bench
#include <DetourNavMesh.h>
#include <DetourNavMeshBuilder.h>
#include <Recast.h>
#include <benchmark/benchmark.h>

#include <cmath>

#include "engine/navigation/navmesh.hpp"

using namespace q::navigation;

namespace {

constexpr int kTiles = 48, kTileCells = 16;
constexpr float kCell = 0.3f;
constexpr float kSide = kTiles * kTileCells * kCell;  // 230.4 m

const Geometry& scene() {
  static const Geometry g = [] {
    Geometry out;
    const int n = int(kSide / 2);
    std::vector<float> v;
    std::vector<int> t;
    for (int z = 0; z <= n; ++z)
      for (int x = 0; x <= n; ++x) v.insert(v.end(), {x * 2.f, 0, z * 2.f});
    for (int z = 0; z < n; ++z)
      for (int x = 0; x < n; ++x) {
        const int a = z * (n + 1) + x, b = a + 1, c = a + n + 1, d = c + 1;
        t.insert(t.end(), {a, c, b, b, c, d});
      }
    out.add(v, t);
    for (float z = 4; z < kSide; z += 8)
      for (float x = 4; x < kSide; x += 8) {
        std::vector<float> p;
        for (int i = 0; i < 8; ++i) p.insert(p.end(), {x + (i & 1), i & 2 ? 3.f : 0.f, z + (i & 4 ? 1.f : 0.f)});
        out.add(p, {0, 2, 3, 0, 3, 1, 4, 5, 7, 4, 7, 6, 0, 1, 5, 0, 5, 4, 2, 6, 7, 2, 7, 3, 0, 4, 6, 0, 6, 2, 1, 3, 7,
                    1, 7, 5});
      }
    return out;
  }();
  return g;
}

NavSettings settings() {
  NavSettings s;
  s.type = "Tiled";
  s.cellSize = kCell;
  s.tileSize = kTileCells;
  return s;
}

void BM_OurTiledRebuild(benchmark::State& state) {
  NavMesh nav;
  std::string error;
  for (auto _ : state)
    if (!nav.build(scene(), settings(), error)) state.SkipWithError(error.c_str());
}
BENCHMARK(BM_OurTiledRebuild)->Unit(benchmark::kMillisecond);

// The bare calls: per tile, Recast's pipeline and Detour's tile creation.
void BM_BareRecastCalls(benchmark::State& state) {
  const Geometry& g = scene();
  const NavSettings s = settings();
  float bmin[3], bmax[3];
  rcCalcBounds(g.verts.data(), int(g.verts.size() / 3), bmin, bmax);
  rcConfig base{};
  base.cs = s.cellSize;
  base.ch = s.cellHeight;
  base.walkableSlopeAngle = s.walkableSlopeAngle;
  base.walkableHeight = int(std::ceil(s.walkableHeight / base.ch));
  base.walkableClimb = int(std::floor(s.walkableClimb / base.ch));
  base.walkableRadius = int(std::ceil(s.walkableRadius / base.cs));
  base.maxEdgeLen = int(s.maxEdgeLen / base.cs);
  base.maxSimplificationError = s.maxSimplificationError;
  base.minRegionArea = int(s.minRegionArea * s.minRegionArea);
  base.mergeRegionArea = int(s.mergeRegionArea * s.mergeRegionArea);
  base.maxVertsPerPoly = s.maxVertsPerPoly;
  base.detailSampleDist = base.cs * s.detailSampleDist;
  base.detailSampleMaxError = base.ch * s.detailSampleMaxError;
  base.tileSize = kTileCells;
  base.borderSize = base.walkableRadius + 3;
  base.width = base.height = kTileCells + 2 * base.borderSize;
  const float tcs = kTileCells * base.cs, border = float(base.borderSize) * base.cs;
  // Each tile's triangles, chosen outside the timed loop.
  std::vector<std::vector<int>> tileTris(kTiles * kTiles);
  for (std::size_t t = 0; t < g.tris.size(); t += 3) {
    float lo[2] = {1e30f, 1e30f}, hi[2] = {-1e30f, -1e30f};
    for (int k = 0; k < 3; ++k) {
      const float* p = &g.verts[std::size_t(g.tris[t + k]) * 3];
      lo[0] = std::min(lo[0], p[0]), hi[0] = std::max(hi[0], p[0]), lo[1] = std::min(lo[1], p[2]),
      hi[1] = std::max(hi[1], p[2]);
    }
    for (int y = 0; y < kTiles; ++y)
      for (int x = 0; x < kTiles; ++x) {
        const float x0 = bmin[0] + x * tcs - border, x1 = x0 + tcs + 2 * border;
        const float z0 = bmin[2] + y * tcs - border, z1 = z0 + tcs + 2 * border;
        if (hi[0] >= x0 && lo[0] <= x1 && hi[1] >= z0 && lo[1] <= z1)
          tileTris[y * kTiles + x].insert(tileTris[y * kTiles + x].end(), {g.tris[t], g.tris[t + 1], g.tris[t + 2]});
      }
  }
  rcContext ctx(false);
  const int nv = int(g.verts.size() / 3);
  for (auto _ : state) {
    dtNavMesh* mesh = dtAllocNavMesh();
    dtNavMeshParams mp{};
    rcVcopy(mp.orig, bmin);
    mp.tileWidth = mp.tileHeight = tcs;
    mp.maxTiles = 1 << 12;
    mp.maxPolys = 1 << 10;
    mesh->init(&mp);
    for (int y = 0; y < kTiles; ++y)
      for (int x = 0; x < kTiles; ++x) {
        const auto& tris = tileTris[y * kTiles + x];
        rcConfig c = base;
        rcVcopy(c.bmin, bmin);
        rcVcopy(c.bmax, bmax);
        c.bmin[0] = bmin[0] + x * tcs - border;
        c.bmin[2] = bmin[2] + y * tcs - border;
        c.bmax[0] = bmin[0] + (x + 1) * tcs + border;
        c.bmax[2] = bmin[2] + (y + 1) * tcs + border;
        rcHeightfield* hf = rcAllocHeightfield();
        rcCreateHeightfield(&ctx, *hf, c.width, c.height, c.bmin, c.bmax, c.cs, c.ch);
        std::vector<unsigned char> areas(tris.size() / 3, 0);
        rcMarkWalkableTriangles(&ctx, c.walkableSlopeAngle, g.verts.data(), nv, tris.data(), int(tris.size() / 3),
                                areas.data());
        rcRasterizeTriangles(&ctx, g.verts.data(), nv, tris.data(), areas.data(), int(tris.size() / 3), *hf,
                             c.walkableClimb);
        rcFilterLowHangingWalkableObstacles(&ctx, c.walkableClimb, *hf);
        rcFilterLedgeSpans(&ctx, c.walkableHeight, c.walkableClimb, *hf);
        rcFilterWalkableLowHeightSpans(&ctx, c.walkableHeight, *hf);
        rcCompactHeightfield* chf = rcAllocCompactHeightfield();
        rcBuildCompactHeightfield(&ctx, c.walkableHeight, c.walkableClimb, *hf, *chf);
        rcFreeHeightField(hf);
        rcErodeWalkableArea(&ctx, c.walkableRadius, *chf);
        rcBuildDistanceField(&ctx, *chf);
        rcBuildRegions(&ctx, *chf, c.borderSize, c.minRegionArea, c.mergeRegionArea);
        rcContourSet* cs = rcAllocContourSet();
        rcBuildContours(&ctx, *chf, c.maxSimplificationError, c.maxEdgeLen, *cs);
        rcPolyMesh* pm = rcAllocPolyMesh();
        rcBuildPolyMesh(&ctx, *cs, c.maxVertsPerPoly, *pm);
        rcPolyMeshDetail* dm = rcAllocPolyMeshDetail();
        rcBuildPolyMeshDetail(&ctx, *pm, *chf, c.detailSampleDist, c.detailSampleMaxError, *dm);
        for (int i = 0; i < pm->npolys; ++i) pm->flags[i] = pm->areas[i] == RC_WALKABLE_AREA ? 1 : 0;
        dtNavMeshCreateParams p{};
        p.verts = pm->verts, p.vertCount = pm->nverts, p.polys = pm->polys, p.polyAreas = pm->areas;
        p.polyFlags = pm->flags, p.polyCount = pm->npolys, p.nvp = pm->nvp;
        p.detailMeshes = dm->meshes, p.detailVerts = dm->verts, p.detailVertsCount = dm->nverts;
        p.detailTris = dm->tris, p.detailTriCount = dm->ntris;
        p.walkableHeight = s.walkableHeight, p.walkableRadius = s.walkableRadius, p.walkableClimb = s.walkableClimb;
        p.tileX = x, p.tileY = y;
        rcVcopy(p.bmin, pm->bmin);
        rcVcopy(p.bmax, pm->bmax);
        p.cs = c.cs, p.ch = c.ch, p.buildBvTree = true;
        unsigned char* data = nullptr;
        int size = 0;
        if (pm->npolys && dtCreateNavMeshData(&p, &data, &size)) mesh->addTile(data, size, DT_TILE_FREE_DATA, 0, nullptr);
        rcFreePolyMeshDetail(dm);
        rcFreePolyMesh(pm);
        rcFreeContourSet(cs);
        rcFreeCompactHeightfield(chf);
      }
    dtFreeNavMesh(mesh);
  }
}
BENCHMARK(BM_BareRecastCalls)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
