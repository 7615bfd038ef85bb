// The type table: type names of the loading manager, the item types they
// stand for, and the instance class of each.
#include <map>

#include <stdexcept>
#include "engine/loading/instances/code_instances.hpp"
#include "engine/loading/instances/material_instance.hpp"
#include "engine/loading/instances/mesh_instance.hpp"
#include "engine/loading/instances/other_instances.hpp"
#include "engine/loading/instances/project_instance.hpp"
#include "engine/loading/instances/scene_instance.hpp"
#include "engine/loading/instances/texture_instance.hpp"
#include "engine/loading/instances/variable_set_instance.hpp"
#include "engine/loading/item_instance.hpp"

namespace q::engine {

// Maps an item type as the repository names it to the type name that makeItemInstance accepts.
// Several item types share one name: "HDR Image" and "Image" both give "Image", and "Structured
// Data" gives "Script". An unknown item type gives an empty string instead of throwing.
std::string typeNameForItemType(const std::string& itemType) {
  // std::less<> makes lookups transparent. The table is built on the first call and only read
  // after that.
  static const std::map<std::string, std::string, std::less<>> kTable = {
      {"Audio", "Audio"},
      {"Audio Collection", "AudioCollection"},
      {"Background Shader", "BackgroundShader"},
      {"CanvasTexture", "CanvasTexture"},
      {"Composition", "Composition"},
      {"Font", "Font"},
      {"Gaussian Splats", "GaussianSplats"},
      {"GridMap", "GridMap"},
      {"Image", "Image"},
      {"HDR Image", "Image"},
      {"Material Collection", "MaterialCollection"},
      {"Material", "Material"},
      {"Mesh Collection", "MeshCollection"},
      {"Mesh", "Mesh"},
      {"Particles", "Particles"},
      {"Pixel Shader", "PixelShader"},
      {"Prefab", "Prefab"},
      {"Project", "Project"},
      {"Scene", "Scene"},
      {"Script", "Script"},
      {"Structured Data", "Script"},
      {"Variable Set", "VariableSet"},
      {"Vertex Shader", "VertexShader"},
      {"Video", "Video"},
  };
  auto it = kTable.find(itemType);
  return it == kTable.end() ? std::string() : it->second;
}

// Picks the instance class by an exact, case-sensitive match on the type name. One class can serve
// several names through extra arguments: SceneInstance takes a prefab flag, ShaderCodeInstance
// takes its kind, and CollectionInstance takes its list field, link usage, element type and update
// event name.
std::shared_ptr<ItemInstance> makeItemInstance(const std::string& typeName, Engine& engine, model::PreparedItem* item,
                                               LodMode lodMode) {
  auto& e = engine;
  if (typeName == "Image") return std::make_shared<TextureInstance>(e, item, lodMode);
  if (typeName == "Mesh") return std::make_shared<MeshInstance>(e, item, lodMode);
  if (typeName == "Points") return std::make_shared<PointsInstance>(e, item, lodMode);
  if (typeName == "Material") return std::make_shared<MaterialInstance>(e, item, lodMode);
  if (typeName == "Scene") return std::make_shared<SceneInstance>(e, item, lodMode, false);
  if (typeName == "Prefab") return std::make_shared<SceneInstance>(e, item, lodMode, true);
  if (typeName == "Project") return std::make_shared<ProjectInstance>(e, item, lodMode);
  if (typeName == "Script") return std::make_shared<ScriptItemInstance>(e, item, lodMode);
  if (typeName == "PixelShader") return std::make_shared<ShaderCodeInstance>(e, item, lodMode, "Pixel");
  if (typeName == "VertexShader") return std::make_shared<ShaderCodeInstance>(e, item, lodMode, "Vertex");
  if (typeName == "BackgroundShader") return std::make_shared<BackgroundShaderInstance>(e, item, lodMode);
  if (typeName == "VariableSet") return std::make_shared<VariableSetInstance>(e, item, lodMode);
  if (typeName == "MeshCollection")
    return std::make_shared<CollectionInstance>(e, item, lodMode, "MeshCollection", "MeshItems", "Mesh",
                                                "item:meshCollectionUpdated");
  // Material collections pass an empty update event name, where the mesh and audio collections
  // each pass one.
  if (typeName == "MaterialCollection")
    return std::make_shared<CollectionInstance>(e, item, lodMode, "MaterialCollection", "MaterialItems", "Material",
                                                "");
  if (typeName == "AudioCollection")
    return std::make_shared<CollectionInstance>(e, item, lodMode, "AudioCollection", "AudioItems", "Audio",
                                                "item:audioCollectionUpdated");
  if (typeName == "GridMap") return std::make_shared<GridMapInstance>(e, item, lodMode);
  // The plain-file types all share FileInstance, which receives the type name to tell them apart.
  if (typeName == "Font" || typeName == "Audio" || typeName == "GaussianSplats" || typeName == "Particles")
    return std::make_shared<FileInstance>(e, item, lodMode, typeName);
  if (typeName == "Composition" || typeName == "Video")
    return std::make_shared<PlaceholderInstance>(e, item, lodMode, typeName);
  if (typeName == "CanvasTexture") return std::make_shared<CanvasTextureInstance>(e, item, lodMode);
  // Any name not matched above ends here with std::runtime_error, including the empty string that
  // typeNameForItemType returns for an unknown item type.
  throw std::runtime_error("Item type not known: " + typeName);
}

}  // namespace q::engine
