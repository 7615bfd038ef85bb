// A navigation mesh built with Recast from triangle soup, queried and walked
// with Detour: the state behind a NavMesh node. Building is a pure function
// of geometry and settings (buildNavData) so it can run on a worker thread;
// the NavMesh adopts the result on the loop thread.
#pragma once
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/task.hpp"

class dtNavMesh;
class dtNavMeshQuery;
class dtCrowd;
class dtTileCache;

namespace q {
class WorkerPool;
}

namespace q::navigation {

using Vec3 = std::array<float, 3>;

// Recast settings in world units, as the node stores them.
struct NavSettings {
  std::string type = "Solo";  // "Solo", "Tiled", "Tile cache"
  float borderSize = 0, cellSize = 0.2f, cellHeight = 0.2f, detailSampleDist = 6, detailSampleMaxError = 1,
        maxEdgeLen = 12, maxSimplificationError = 1.3f;
  int maxVertsPerPoly = 6;
  float mergeRegionArea = 20, minRegionArea = 8, walkableClimb = 2, walkableHeight = 2, walkableRadius = 0.5f,
        walkableSlopeAngle = 60;
  bool buildBvTree = true;
  int tileSize = 32;
  int chunkyTriMeshTrisPerChunk = 256;
  int expectedLayersPerTile = 4;
  int maxObstacles = 128;
  bool enableCrowd = false;
  int maxAgentCount = 32;
  float maxAgentRadius = 1;
};

// World-space triangles: xyz per vertex, three indices per triangle.
struct Geometry {
  std::vector<float> verts;
  std::vector<int> tris;
  // Appends a mesh (indices relative to its own vertices).
  void add(const std::vector<float>& meshVerts, const std::vector<int>& meshTris);
  bool empty() const { return tris.empty(); }
};

// What a build produces; owned by a NavMesh once adopted.
struct NavData;
struct NavDataDeleter {
  void operator()(NavData* d) const;
};
using NavDataPtr = std::unique_ptr<NavData, NavDataDeleter>;

// Null with `error` set on failure. Thread-safe: touches nothing shared.
NavDataPtr buildNavData(const Geometry& geometry, const NavSettings& settings, std::string& error);

struct AgentParams {
  float radius = 0.5f, height = 2;
  float maxAcceleration = 4, maxSpeed = 1, collisionQueryRange = 0.5f, pathOptimizationRange = 0,
        separationWeight = 1;
};

struct AgentInfo {
  Vec3 position{}, velocity{}, target{}, nextTargetInPath{};
  int state = 0;  // Detour's crowd agent state
  std::vector<Vec3> corners;
};

class NavMesh {
 public:
  NavMesh();
  ~NavMesh();
  NavMesh(const NavMesh&) = delete;
  NavMesh& operator=(const NavMesh&) = delete;

  // Builds here and now; false with `error` on failure (the old mesh is
  // gone either way, as a rebuild starts by dropping it).
  bool build(const Geometry& geometry, const NavSettings& settings, std::string& error);
  // Builds on the pool and adopts the result on `loop`.
  Task<bool> buildOn(WorkerPool& pool, Executor loop, Geometry geometry, NavSettings settings, std::string& error);
  void clear();  // mesh, query, tile cache, crowd, agents, obstacles
  bool built() const;
  const NavSettings& settings() const { return settings_; }
  dtNavMesh* mesh() const;
  dtTileCache* tileCache() const;
  dtCrowd* crowd() const { return crowd_; }

  // Queries; none with `error` set ("No navmesh available!" without a mesh).
  std::optional<std::vector<Vec3>> computePath(const Vec3& start, const Vec3& end, std::string& error);
  std::optional<Vec3> findClosestPoint(const Vec3& point, std::string& error);
  std::optional<Vec3> findRandomPointAroundCircle(const Vec3& centre, float radius, std::string& error);

  // Crowd ("No default crowd available!" without one, "Agent not found!").
  std::optional<int> addAgent(const Vec3& position, const AgentParams& params, std::string& error);
  bool moveAgent(int id, const Vec3& target, std::string& error);
  bool resetAgentMoveTarget(int id, std::string& error);
  std::optional<AgentInfo> getAgentInfo(int id, std::string& error);
  bool removeAgent(int id, std::string& error);
  void clearAgents();
  // Advances the crowd in fixed 1/60 s steps, at most 10 a call; the steps taken.
  int update(double deltaSeconds);

  // Tile cache obstacles; none with `error` without a tile cache.
  std::optional<unsigned> addBoxObstacle(const Vec3& position, const Vec3& halfExtents, float angle,
                                         std::string& error);
  std::optional<unsigned> addCylinderObstacle(const Vec3& position, float radius, float height, std::string& error);
  bool removeObstacle(unsigned id, std::string& error);
  void clearObstacles();
  // Applies pending obstacle changes; true when the cache is up to date.
  bool updateTileCache(std::string& error);

  static constexpr double kStep = 1.0 / 60;
  static constexpr int kMaxSteps = 10;

 private:
  void adopt(NavDataPtr data, const NavSettings& settings);
  // Expires with the mesh, so a build finishing on the pool after it went
  // does not adopt into freed memory.
  std::shared_ptr<char> life_ = std::make_shared<char>(0);
  NavSettings settings_;
  NavDataPtr data_;
  dtNavMeshQuery* query_ = nullptr;
  dtCrowd* crowd_ = nullptr;
  double accumulated_ = 0;
  std::map<int, int> agents_;  // our id -> crowd index
  int nextAgent_ = 1;
  std::map<unsigned, unsigned> obstacles_;  // our id -> tile cache ref
  unsigned nextObstacle_ = 1;
};

}  // namespace q::navigation
