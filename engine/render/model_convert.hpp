// Turns the loaders' plain model data into scene objects: one object per
// node (with its TRS), a mesh per primitive, physically based or unlit
// materials with their textures and samplers, skinned meshes bound to a
// skeleton of node objects, morph targets, cameras and lights.
//
// Animation: the loaders' mixer (or loaders::sampleClip) yields node poses;
// applyPose() writes them onto the instance, and the renderer does the
// skinning and morphing on the GPU in the next frame.
//
// Conventions: glTF texture coordinates start at the top of the image, ours
// at the bottom (textures are uploaded bottom row first), so v becomes 1 - v
// and texture transforms are mirrored to match. Vertex tangents are not
// taken over: normal maps use screen-space derivative frames, which agree
// with the flipped v without sign bookkeeping.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/loaders/animation.hpp"
#include "engine/loaders/model_data.hpp"
#include "engine/render/scene.hpp"

namespace q::render {

struct ModelInstance {
  std::shared_ptr<Group> root;
  std::vector<ObjectPtr> nodes;                             // by node index
  std::vector<std::vector<std::shared_ptr<Mesh>>> meshes;   // by node index: one per primitive
  std::vector<MaterialPtr> materials;                       // by material index
  std::vector<std::shared_ptr<Skeleton>> skeletons;         // by skin index
  std::vector<std::string> warnings;
};

struct ConvertOptions {
  bool castShadow = false;
  bool receiveShadow = false;
};

// Null with `error` when the data is inconsistent (indices out of range,
// attribute counts that disagree). Never throws.
std::shared_ptr<ModelInstance> convertModel(const loaders::ModelData& model, std::string* error,
                                            const ConvertOptions& options = {});

// Writes node poses (loaders::restPose, sampleClip or the mixer's poses(),
// indexed like ModelData::nodes) onto the instance's nodes; poses past the
// instance's nodes are ignored, empty weights leave the morph weights alone.
void applyPose(ModelInstance& instance, const std::vector<loaders::NodePose>& poses);

}  // namespace q::render
