/*
 * Deep-copies a renderer object tree: each object is rebuilt by its type, sharing the source's
 * geometry and material handles, with its common transform and render settings copied over. Its
 * children are copied recursively while a source-to-copy map is filled. A second pass walks the
 * source tree again and binds each copied skinned mesh to a skeleton over the copied bones,
 * building one skeleton per source skeleton. cloneModelInstance runs both passes, then remaps a
 * model instance's node, mesh and skeleton lists through the map and keeps its materials shared.
 */
#include "engine/scene/object_clone.hpp"

namespace q::engine {

namespace {

using namespace render;

// Runs after the type-specific construction in cloneOne, so these values override whatever the
// constructors set. The local matrix goes together with matrixAutoUpdate, so a copy whose matrix
// is set by hand keeps it.
void copyCommon(const Object3D& s, Object3D& d) {
  d.name = s.name;
  d.userData = s.userData;
  d.position = s.position;
  d.quaternion = s.quaternion;
  d.scale = s.scale;
  d.visible = s.visible;
  d.layers = s.layers;
  d.renderOrder = s.renderOrder;
  d.frustumCulled = s.frustumCulled;
  d.castShadow = s.castShadow;
  d.receiveShadow = s.receiveShadow;
  d.matrixAutoUpdate = s.matrixAutoUpdate;
  d.matrix = s.matrix;
}

// Only the per-mesh state that constructors do not take. The skeleton is attached later by
// rebindSkins, once every bone has its copy.
void copyMesh(const Mesh& s, Mesh& d) {
  d.morphTargetInfluences = s.morphTargetInfluences;
  d.skinIgnoresMeshTransform = s.skinIgnoresMeshTransform;
  d.bindMatrix = s.bindMatrix;
  d.bindMatrixInverse = s.bindMatrixInverse;
}

void copyLight(const Light& s, Light& d) {
  d.color = s.color;
  d.intensity = s.intensity;
  // Shadow settings are copied field by field into the copy's own shadow, so the copy keeps
  // separate shadow state.
  d.shadow.mapSize = s.shadow.mapSize;
  d.shadow.bias = s.shadow.bias;
  d.shadow.normalBias = s.shadow.normalBias;
  d.shadow.radius = s.shadow.radius;
  d.shadow.blurSamples = s.shadow.blurSamples;
  d.shadow.cameraNear = s.shadow.cameraNear;
  d.shadow.cameraFar = s.shadow.cameraFar;
  d.shadow.areaWidth = s.shadow.areaWidth;
  d.shadow.areaHeight = s.shadow.areaHeight;
}

// Builds one object without children. Mesh and SkinnedMesh both become a Mesh. Any type not
// listed, Group and Scene included, becomes an empty Group, so a copied Scene root arrives as a
// Group.
std::shared_ptr<Object3D> cloneOne(const Object3D& s) {
  std::shared_ptr<Object3D> d;
  switch (s.type()) {
    case ObjectType::Mesh:
    case ObjectType::SkinnedMesh: {
      auto& m = static_cast<const Mesh&>(s);
      auto c = std::make_shared<Mesh>(m.geometry, m.material);
      copyMesh(m, *c);
      d = c;
      break;
    }
    case ObjectType::InstancedMesh: {
      auto& m = static_cast<const InstancedMesh&>(s);
      // The instance count goes to the constructor, then the per-instance matrices and colors are
      // copied over.
      auto c = std::make_shared<InstancedMesh>(m.geometry, m.material, m.count);
      c->instanceMatrices = m.instanceMatrices;
      c->instanceColors = m.instanceColors;
      copyMesh(m, *c);
      d = c;
      break;
    }
    case ObjectType::Points: {
      auto& m = static_cast<const Points&>(s);
      d = std::make_shared<Points>(m.geometry, m.material);
      break;
    }
    case ObjectType::Lines: {
      auto& m = static_cast<const Lines&>(s);
      d = std::make_shared<Lines>(m.geometry, m.material, m.mode);
      break;
    }
    case ObjectType::Sprite: {
      auto& m = static_cast<const Sprite&>(s);
      d = std::make_shared<Sprite>(m.material);
      break;
    }
    case ObjectType::Bone: d = std::make_shared<Bone>(); break;
    case ObjectType::PerspectiveCamera: {
      auto& c = static_cast<const PerspectiveCamera&>(s);
      auto n = std::make_shared<PerspectiveCamera>(c.fov, c.aspect, c.near, c.far);
      n->zoom = c.zoom;
      d = n;
      break;
    }
    case ObjectType::OrthographicCamera: {
      auto& c = static_cast<const OrthographicCamera&>(s);
      auto n = std::make_shared<OrthographicCamera>(c.left, c.right, c.top, c.bottom, c.near, c.far);
      n->zoom = c.zoom;
      d = n;
      break;
    }
    case ObjectType::AmbientLight: {
      auto n = std::make_shared<AmbientLight>();
      copyLight(static_cast<const Light&>(s), *n);
      d = n;
      break;
    }
    case ObjectType::HemisphereLight: {
      auto& l = static_cast<const HemisphereLight&>(s);
      auto n = std::make_shared<HemisphereLight>(l.color, l.groundColor, l.intensity);
      copyLight(l, *n);
      d = n;
      break;
    }
    case ObjectType::DirectionalLight: {
      auto& l = static_cast<const DirectionalLight&>(s);
      auto n = std::make_shared<DirectionalLight>();
      copyLight(l, *n);
      n->targetPosition = l.targetPosition;
      d = n;
      break;
    }
    case ObjectType::PointLight: {
      auto& l = static_cast<const PointLight&>(s);
      auto n = std::make_shared<PointLight>(l.color, l.intensity, l.distance, l.decay);
      copyLight(l, *n);
      d = n;
      break;
    }
    case ObjectType::SpotLight: {
      auto& l = static_cast<const SpotLight&>(s);
      auto n = std::make_shared<SpotLight>(l.color, l.intensity, l.distance, l.angle, l.penumbra, l.decay);
      copyLight(l, *n);
      n->targetPosition = l.targetPosition;
      d = n;
      break;
    }
    case ObjectType::Group:
    case ObjectType::Scene:
    default: d = std::make_shared<Group>(); break;
  }
  copyCommon(s, *d);
  return d;
}

// Pre-order copy that records each object in map before its children, so rebindSkins and
// cloneModelInstance can find every copy. Children of objects at depth 512 are neither copied nor
// mapped.
std::shared_ptr<Object3D> cloneRec(const Object3D& s, ObjectMap& map, int depth) {
  auto d = cloneOne(s);
  map[&s] = d;
  if (depth < 512)
    for (const auto& c : s.children()) d->add(cloneRec(*c, map, depth + 1));
  return d;
}

// Skinned meshes of the copy are bound to skeletons over the copied bones.
void rebindSkins(const Object3D& s, const ObjectMap& map,
                 std::unordered_map<const Skeleton*, std::shared_ptr<Skeleton>>& skeletons) {
  // Example: a skin with skeleton S over bones b0 and b1, both in map, gets a new skeleton over
  // b0' and b1' with S's bone inverses. A bone outside the copied tree stays the source bone.
  if (s.type() == ObjectType::SkinnedMesh) {
    auto& m = static_cast<const Mesh&>(s);
    auto it = map.find(&s);
    if (m.skeleton && it != map.end()) {
      // Keyed by the source skeleton, so meshes sharing S also share its one copy.
      auto& copy = skeletons[m.skeleton.get()];
      if (!copy) {
        copy = std::make_shared<Skeleton>();
        copy->boneInverses = m.skeleton->boneInverses;
        for (const auto& b : m.skeleton->bones) {
          auto bt = map.find(b.get());
          copy->bones.push_back(bt != map.end() ? bt->second : b);
        }
      }
      // Bound with the source mesh's bind matrix.
      static_cast<Mesh&>(*it->second).bind(copy, m.bindMatrix);
    }
  }
  for (const auto& c : s.children()) rebindSkins(*c, map, skeletons);
}

}  // namespace

std::shared_ptr<render::Object3D> cloneObjectTree(const render::Object3D& source, ObjectMap* mapOut) {
  ObjectMap local;
  // The skinning pass needs the map even when the caller passes none, so a local one is used.
  ObjectMap& map = mapOut ? *mapOut : local;
  auto copy = cloneRec(source, map, 0);
  std::unordered_map<const Skeleton*, std::shared_ptr<Skeleton>> skeletons;
  rebindSkins(source, map, skeletons);
  return copy;
}

std::shared_ptr<render::ModelInstance> cloneModelInstance(const render::ModelInstance& source) {
  if (!source.root) return nullptr;
  ObjectMap map;
  auto root = cloneObjectTree(*source.root, &map);
  auto out = std::make_shared<ModelInstance>();
  out->root = std::static_pointer_cast<Group>(root);
  auto mapped = [&](const Object3D* o) -> std::shared_ptr<Object3D> {
    auto it = map.find(o);
    return it == map.end() ? nullptr : it->second;
  };
  // Null entries stay null, and so does any node whose object was not copied.
  for (const auto& n : source.nodes) out->nodes.push_back(n ? mapped(n.get()) : nullptr);
  for (const auto& list : source.meshes) {
    std::vector<std::shared_ptr<Mesh>> ms;
    for (const auto& m : list) ms.push_back(std::static_pointer_cast<Mesh>(mapped(m.get())));
    out->meshes.push_back(std::move(ms));
  }
  out->materials = source.materials;
  // A source skeleton is replaced by the skeleton of a copied mesh when both have bones, they have
  // the same number of bone inverses, and the copy of the source's first bone is that skeleton's
  // first bone. The first match wins; with no match the source skeleton is kept.
  for (const auto& sk : source.skeletons) {
    std::shared_ptr<Skeleton> found;
    for (const auto& list : out->meshes)
      for (const auto& m : list)
        if (m && m->skeleton && !found && !sk->bones.empty() && !m->skeleton->bones.empty() &&
            m->skeleton->boneInverses.size() == sk->boneInverses.size() &&
            mapped(sk->bones.front().get()) == m->skeleton->bones.front())
          found = m->skeleton;
    out->skeletons.push_back(found ? found : sk);
  }
  return out;
}

}  // namespace q::engine
