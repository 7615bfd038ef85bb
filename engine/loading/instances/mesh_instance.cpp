/*
 * Loads mesh items into a scene group that persists across reloads. load() first resolves the
 * linked material, then fetches the item's file and picks a loader from its MIME type. It decodes
 * the file on the loader pool, converts the result into render objects and hangs the model root
 * under group_. Each mesh's own material is recorded in traversal order, so applyMaterial can
 * either put the linked material on every mesh or restore the originals. A shared alive_ flag is
 * checked after every suspension so that destroyed or deleted instances stop work; PointsInstance
 * hooks contentBuilt to turn meshes into point clouds.
 */
#include "engine/loading/instances/mesh_instance.hpp"

#include <algorithm>
#include <sstream>

#include <stdexcept>
#include "core/log.hpp"
#include "engine/loaders/async_loader.hpp"
#include "engine/loading/instances/material_instance.hpp"
#include "engine/loading/loading_manager.hpp"
#include "platform/model/content.hpp"

namespace q::engine {

// An empty result makes load() throw "Format … not supported".
std::string meshExtensionForMime(const std::string& mime) {
  if (mime == "model/obj") return "obj";
  if (mime == "model/fbx") return "fbx";
  if (mime == "model/gltf-binary") return "glb";
  if (mime == "model/gltf+json") return "gltf";
  if (mime == "model/draco") return "drc";
  if (mime == "model/ply") return "ply";
  return {};
}

// Every ';'-separated part must parse completely as a finite float, and exactly six must exist.
// For example, "0;0;0;1;2;3" gives min (0,0,0) and max (1,2,3). Empty text or a trailing ';'
// yields an empty part, which stof rejects, so nothing is returned.
std::optional<math::Box3> parseBoundingBoxProperty(const std::string& text) {
  std::vector<float> values;
  std::size_t start = 0;
  bool ok = true;
  // Using <= keeps the segment after a final ';' in the check, even when it is empty.
  while (start <= text.size()) {
    auto semi = text.find(';', start);
    std::string part = text.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
    try {
      std::size_t used = 0;
      float v = std::stof(part, &used);
      // A partial parse such as "1.5x" is still pushed, but it marks the whole text broken.
      if (used != part.size() || !std::isfinite(v)) ok = false;
      values.push_back(v);
    } catch (const std::exception&) {
      ok = false;
    }
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  if (!ok || values.size() != 6) {
    log::warn("Bounding box info broken: " + text);
    return std::nullopt;
  }
  math::Box3 box;
  box.min = {values[0], values[1], values[2]};
  box.max = {values[3], values[4], values[5]};
  return box;
}

namespace {

// Traversal order matters here, because originalMaterials_ and applyMaterial pair meshes with
// materials by visit index.
void forEachMesh(render::Object3D& root, const std::function<void(render::Mesh&)>& fn) {
  root.traverse([&](render::Object3D& o) {
    switch (o.type()) {
      case render::ObjectType::Mesh:
      case render::ObjectType::SkinnedMesh:
      case render::ObjectType::InstancedMesh:
      case render::ObjectType::Points:
      case render::ObjectType::Lines:
        fn(static_cast<render::Mesh&>(o));
        break;
      default:
        break;
    }
  });
}

}  // namespace

MeshInstance::MeshInstance(Engine& engine, model::PreparedItem* item, LodMode lodMode)
    : ItemInstance(engine, item, lodMode), group_(std::make_shared<render::Group>()) {
  group_->name = getName();
  // Meshes always show their own file: the last level.
  activeLodLevel_ = std::max(0, static_cast<int>(lodLevels_.size()) - 1);
}

// Coroutines and material listeners hold copies of this flag, so clearing it stops them from
// touching a deleted instance.
MeshInstance::~MeshInstance() { *alive_ = false; }

std::shared_ptr<render::Object3D> MeshInstance::getObject() const { return group_; }

// The group only has children once load() has added the converted model root.
bool MeshInstance::isReadyForUse() const { return !group_->children().empty(); }

Task<void> MeshInstance::create(InstanceOptions) {
  setState(ReadyState::Created);
  co_return;
}

Task<void> MeshInstance::load(InstanceOptions) {
  // The coroutine frame keeps its own copy of the flag, so the flag can still be read after this
  // instance is gone.
  std::shared_ptr<bool> alive = alive_;
  co_await loadMaterial();
  if (!*alive || destroyed()) co_return;
  std::optional<int> own = -1;
  std::string bytes = co_await fetchFile(own);
  if (!*alive || destroyed()) co_return;
  std::string mime = fetchedMimeType();
  // A MIME type reported by the fetch wins over the record's stored mimeType.
  if (mime.empty() && item_) mime = jsonString(item_->record, "mimeType");
  const std::string ext = meshExtensionForMime(mime);
  if (ext.empty()) throw std::runtime_error("Format " + mime + " not supported");
  auto& lm = engine_.loadingManager();
  if (lm.entry(getId())) lm.setProgress(getId(), LoadingState::IMPORTING, 100);

  loaders::Bytes data(bytes.size());
  std::transform(bytes.begin(), bytes.end(), data.begin(), [](char c) { return static_cast<std::byte>(c); });
  // The string copy is released now that the std::byte buffer holds the data.
  bytes.clear();
  loaders::LoadOptions options;
  auto decoding = engine_.loaderPool().loadModel(engine_.executor(), std::move(data), ext, options);
  auto result = co_await decoding.wait();
  if (!*alive || destroyed()) co_return;
  if (!result.ok() || !*result) throw std::runtime_error("Mesh " + getName() + " could not be loaded: " + result.error);
  std::string error;
  auto converted = render::convertModel(**result, &error);
  if (!converted) throw std::runtime_error("Mesh " + getName() + " could not be converted: " + error);
  for (const auto& w : converted->warnings) log::warn("Mesh " + getName() + ": " + w);
  for (const auto& w : (*result)->warnings) log::warn("Mesh " + getName() + ": " + w);
  data_ = *result;
  model_ = std::shared_ptr<render::ModelInstance>(std::move(converted));
  group_->clear();
  group_->add(model_->root);
  originalMaterials_.clear();
  // Originals are recorded before contentBuilt, so a subclass that rebuilds meshes must re-record
  // them itself.
  forEachMesh(*model_->root, [&](render::Mesh& m) { originalMaterials_.push_back(m.material); });
  contentBuilt();
  applyMaterial();

  group_->updateMatrixWorld(true);
  math::Box3 box = render::computeBoundingBox(*group_);
  // For example, a box from (0,0,0) to (2,4,6) has centre (1,2,3), giving a pivot of (-1,-2,-3).
  // An empty box gives zero.
  centerPivot_ = box.empty() ? math::Vec3{} : box.center() * -1.0f;
  if (lm.entry(getId())) lm.updateInfo(getId());
  setState(ReadyState::Alive);
  emit("item:objectUpdated");
  emitContentUpdated();
  reportObjectReady();
}

// Returns early when the same linked item is already loaded. Otherwise the old material is
// unloaded before the new one is requested. A load failure is only logged and leaves material_
// empty, so applyMaterial falls back to the originals.
Task<void> MeshInstance::loadMaterial() {
  std::shared_ptr<bool> alive = alive_;
  model::PreparedItem* item = getLinkItem("Material");
  if (material_ && material_->getItem() == item) co_return;
  if (material_) {
    auto old = std::move(material_);
    material_.reset();
    engine_.loadingManager().unload(instanceId_, old.get());
  }
  if (!item) co_return;
  try {
    InstanceOptions o;
    auto task = engine_.loadingManager().loadMaterial(instanceId_, item, o);
    auto inst = co_await std::move(task);
    if (!*alive || destroyed()) co_return;
    material_ = inst;
    MeshInstance* self = this;
    if (inst)
      inst->on("item:objectUpdated", [self, alive](ItemInstance& m) {
        // The identity check ignores updates from a material that has since been replaced.
        if (*alive && self->material_.get() == &m) self->applyMaterial();
      });
  } catch (const std::exception& e) {
    log::warn("Mesh " + getName() + ": material " + item->name + " could not be loaded: " + e.what());
  }
}

// A linked material overrides every mesh; otherwise each mesh gets its recorded original by index.
// A mesh left with none shares one lazily created Physical fallback.
void MeshInstance::applyMaterial() {
  if (!model_) return;
  auto* mat = dynamic_cast<MaterialInstance*>(material_.get());
  render::MaterialPtr override = mat ? mat->material() : nullptr;
  std::size_t i = 0;
  forEachMesh(*model_->root, [&](render::Mesh& m) {
    render::MaterialPtr original = i < originalMaterials_.size() ? originalMaterials_[i] : nullptr;
    ++i;
    render::MaterialPtr use = override ? override : original;
    if (!use) {
      if (!fallback_) {
        fallback_ = std::make_shared<render::Material>(render::MaterialType::Physical);
        fallback_->name = "fallback";
      }
      use = fallback_;
    }
    m.material = use;
  });
}

// This is static and takes its own alive copy because it runs detached through spawn and may
// outlive the instance.
Task<void> MeshInstance::reloadMaterial(std::shared_ptr<bool> alive, MeshInstance* self) {
  co_await self->loadMaterial();
  if (!*alive || self->destroyed()) co_return;
  self->applyMaterial();
  self->emit("item:objectUpdated");
  self->emitContentUpdated();
}

void MeshInstance::updateEvent(const std::string& field, const Json&, const std::string&, const Json&) {
  // Only the Material field needs a reload; other field changes are ignored.
  if (field == "Material") spawn(engine_.executor(), reloadMaterial(alive_, this));
}

// The LOD argument is only range-checked and does not change the sum. Geometry shared by several
// meshes counts once, at 4 bytes per element of the five listed attributes. For example, 300
// position elements add 1200 bytes.
double MeshInstance::getGpuMemUsage(std::optional<int> lodLevel) const {
  if (lodLevel) {
    const int n = static_cast<int>(lodLevels_.size());
    if (*lodLevel < 0 || *lodLevel >= n)
      throw std::runtime_error("Invalid LOD Level: " + std::to_string(*lodLevel) + ". Object has " + std::to_string(n) +
                             " LOD Levels");
  }
  if (!model_) return 0;
  double bytes = 0;
  std::vector<const render::Geometry*> seen;
  forEachMesh(*model_->root, [&](render::Mesh& m) {
    if (!m.geometry || std::find(seen.begin(), seen.end(), m.geometry.get()) != seen.end()) return;
    seen.push_back(m.geometry.get());
    for (auto a : {render::Attrib::Position, render::Attrib::Normal, render::Attrib::Color, render::Attrib::Uv,
                   render::Attrib::Uv2})
      bytes += 4.0 * static_cast<double>(m.geometry->attr(a).data.size());
  });
  return bytes;
}

std::vector<ItemInstance::Dependency> MeshInstance::dependencies() const {
  if (material_) return {Dependency{material_.get()}};
  return {};
}

std::optional<math::Box3> MeshInstance::getBoundingBox() const {
  Json stored = getPropValue("boundingBox");
  // A non-empty stored string always decides the result, so a broken one returns nothing rather
  // than measuring the model.
  if (stored.is_string() && !stored.get<std::string>().empty()) return parseBoundingBoxProperty(stored.get<std::string>());
  if (!model_) return std::nullopt;
  group_->updateMatrixWorld(true);
  math::Box3 box = render::computeBoundingBox(*group_);
  if (box.empty()) return std::nullopt;
  return box;
}

// Clearing the flag first stops in-flight loads and material listeners before the material and
// model are released.
void MeshInstance::destroy() {
  *alive_ = false;
  if (material_) {
    auto old = std::move(material_);
    material_.reset();
    engine_.loadingManager().unload(instanceId_, old.get());
  }
  group_->clear();
  model_.reset();
  data_.reset();
  ItemInstance::destroy();
}

// Swaps are collected first and applied afterwards, because the tree must not change during
// traverse. Only plain Mesh objects with a parent are replaced; each new Points object keeps the
// mesh's geometry and transform and gets a 0.01 point size.
void PointsInstance::contentBuilt() {
  // Every triangle mesh becomes a point cloud of its vertices.
  std::vector<std::pair<render::Object3D*, std::shared_ptr<render::Mesh>>> swaps;
  forEachMesh(*model_->root, [&](render::Mesh& m) {
    if (m.type() != render::ObjectType::Mesh || !m.parent()) return;
    auto material = std::make_shared<render::Material>(render::MaterialType::Points);
    material->pointSize = 0.01f;
    auto points = std::make_shared<render::Points>(m.geometry, material);
    points->name = m.name;
    points->position = m.position;
    points->quaternion = m.quaternion;
    points->scale = m.scale;
    swaps.emplace_back(&m, points);
  });
  for (auto& [mesh, points] : swaps) {
    render::Object3D* parent = mesh->parent();
    parent->remove(mesh);
    parent->add(points);
  }
  originalMaterials_.clear();
  // Re-recording is needed because the new Points objects are visited in place of the removed
  // meshes, and applyMaterial indexes by that order.
  forEachMesh(*model_->root, [&](render::Mesh& m) { originalMaterials_.push_back(m.material); });
}

}  // namespace q::engine
