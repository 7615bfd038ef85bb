// Draco decoding through libdraco. The decoder validates its own stream; we
// bound the sizes it reports and re-check face indices before handing them on.
#include "engine/loaders/draco_decode.hpp"

#include <draco/compression/decode.h>
#include <draco/core/decoder_buffer.h>
#include <draco/mesh/mesh.h>

namespace q::loaders::detail {

std::string decodeDraco(std::span<const std::byte> data, const LoadLimits& limits, DracoGeometry& out) {
  draco::DecoderBuffer buffer;
  buffer.Init(reinterpret_cast<const char*>(data.data()), data.size());
  // The header is read first to choose between the mesh decoder and the point-cloud decoder; any
  // other geometry type is refused.
  auto type = draco::Decoder::GetEncodedGeometryType(&buffer);
  if (!type.ok()) return "Invalid Draco data: " + type.status().error_msg_string();
  draco::Decoder decoder;
  std::unique_ptr<draco::PointCloud> cloud;
  const draco::Mesh* mesh = nullptr;
  if (type.value() == draco::TRIANGULAR_MESH) {
    auto r = decoder.DecodeMeshFromBuffer(&buffer);
    if (!r.ok()) return "Invalid Draco data: " + r.status().error_msg_string();
    auto m = std::move(r).value();
    mesh = m.get();
    // Ownership moves into cloud, its base class, so mesh stays valid. A non-null mesh is what
    // later marks the result as a mesh.
    cloud = std::move(m);
  } else if (type.value() == draco::POINT_CLOUD) {
    auto r = decoder.DecodePointCloudFromBuffer(&buffer);
    if (!r.ok()) return "Invalid Draco data: " + r.status().error_msg_string();
    cloud = std::move(r).value();
  } else {
    return "Invalid Draco data: unknown geometry type";
  }
  if (!cloud) return "Invalid Draco data: nothing decoded";

  std::size_t n = cloud->num_points();
  // The point count is bounded before anything is allocated from it.
  if (n > limits.maxElementCount) return "Draco geometry too large: " + std::to_string(n) + " points";
  out.isMesh = mesh != nullptr;
  out.numPoints = n;
  if (mesh) {
    std::size_t faces = mesh->num_faces();
    // Faces are compared with maxElementCount / 3 instead of multiplying, so faces * 3 cannot
    // overflow; with a limit of 9, 3 faces pass and give 9 indices.
    if (faces > limits.maxElementCount / 3) return "Draco geometry too large: " + std::to_string(faces) + " faces";
    out.indices.resize(faces * 3);
    for (std::size_t f = 0; f < faces; ++f) {
      const auto& face = mesh->face(draco::FaceIndex(std::uint32_t(f)));
      for (int k = 0; k < 3; ++k) {
        std::uint32_t v = face[k].value();
        // Each corner is checked against the point count, so out.indices keeps its rule that every
        // index is below numPoints.
        if (v >= n) return "Invalid Draco data: face index out of range";
        out.indices[f * 3 + std::size_t(k)] = v;
      }
    }
  }
  for (int i = 0; i < cloud->num_attributes(); ++i) {
    const draco::PointAttribute* att = cloud->attribute(i);
    if (!att) continue;
    int comps = att->num_components();
    if (comps < 1 || comps > 4) continue;  // nothing we map has more
    DracoAttribute a;
    a.uniqueId = int(att->unique_id());
    a.type = int(att->attribute_type());
    a.components = comps;
    a.values.resize(n * std::size_t(comps));
    for (std::size_t p = 0; p < n; ++p) {
      // mapped_index turns a point into the attribute's value index, which is checked against the
      // attribute's value count before it is read.
      auto vi = att->mapped_index(draco::PointIndex(std::uint32_t(p)));
      if (vi.value() >= att->size()) return "Invalid Draco data: attribute index out of range";
      // ConvertValue writes comps floats into this point's slot of a.values, whatever type the
      // attribute stores.
      if (!att->ConvertValue<float>(vi, std::int8_t(comps), &a.values[p * std::size_t(comps)])) {
        return "Invalid Draco data: unreadable attribute value";
      }
    }
    out.attributes.push_back(std::move(a));
  }
  return {};
}

// Wraps decodeDraco's output as one primitive in one mesh, under one node that is the only scene
// root.
LoadResult<ModelData> loadDracoFile(std::span<const std::byte> data, const LoadOptions& options) {
  DracoGeometry g;
  if (auto e = decodeDraco(data, options.limits, g); !e.empty()) return LoadResult<ModelData>::failure(e);
  PrimitiveData prim;
  prim.mode = g.isMesh ? PrimitiveMode::Triangles : PrimitiveMode::Points;
  prim.indices = std::move(g.indices);
  int texSets = 0;
  for (auto& a : g.attributes) {
    std::size_t n = g.numPoints;
    // Missing components read as 0, so a two-component POSITION gets z = 0.
    auto get = [&](std::size_t p, int c) { return c < a.components ? a.values[p * std::size_t(a.components) + std::size_t(c)] : 0.0f; };
    switch (a.type) {
      case draco::GeometryAttribute::POSITION:
        // Only the first attribute of each kind is used; later ones are ignored.
        if (!prim.positions.empty()) break;
        prim.positions.resize(n);
        for (std::size_t p = 0; p < n; ++p) prim.positions[p] = {get(p, 0), get(p, 1), get(p, 2)};
        break;
      case draco::GeometryAttribute::NORMAL:
        if (!prim.normals.empty()) break;
        prim.normals.resize(n);
        for (std::size_t p = 0; p < n; ++p) prim.normals[p] = {get(p, 0), get(p, 1), get(p, 2)};
        break;
      case draco::GeometryAttribute::COLOR:
        if (!prim.colors.empty()) break;
        prim.colors.resize(n);
        // Colours without a fourth component get alpha 1.
        for (std::size_t p = 0; p < n; ++p) prim.colors[p] = {get(p, 0), get(p, 1), get(p, 2), a.components >= 4 ? get(p, 3) : 1.0f};
        break;
      case draco::GeometryAttribute::TEX_COORD: {
        // The first TEX_COORD fills uvs and the second fills uv2. The counter rises before the
        // check, so the third and later sets fall on the break.
        auto& uv = texSets == 0 ? prim.uvs : prim.uv2;
        if (texSets++ >= 2) break;
        uv.resize(n);
        for (std::size_t p = 0; p < n; ++p) uv[p] = {get(p, 0), get(p, 1)};
        break;
      }
      default: break;
    }
  }
  // Decoding can succeed without a POSITION attribute, but such a model still fails here.
  if (prim.positions.empty()) return LoadResult<ModelData>::failure("Invalid Draco data: no positions");
  ModelData model;
  MeshData mesh;
  mesh.primitives.push_back(std::move(prim));
  model.meshes.push_back(std::move(mesh));
  NodeData node;
  // Mesh index 0 is the only mesh pushed above.
  node.mesh = 0;
  model.nodes.push_back(std::move(node));
  model.sceneRoots = {0};
  return LoadResult<ModelData>::success(std::move(model));
}

}  // namespace q::loaders::detail
