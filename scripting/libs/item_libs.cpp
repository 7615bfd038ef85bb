// The item side of scripts: `item` (and `mesh`, `texture`, which answer the
// same functions), `video`, `object`, `loader` (items by path), `project`
// and `sceneentry` (the project's scene list).
#include "scripting/libs/item_libs.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "engine/engine.hpp"
#include "engine/loading/instances/project_instance.hpp"
#include "engine/loading/instances/scene_instance.hpp"
#include "engine/loading/item_instance.hpp"
#include "engine/loading/loading_manager.hpp"
#include "platform/model/content.hpp"
#include "platform/model/item_repo.hpp"
#include "scripting/host/script_runtime.hpp"
#include "scripting/libs/scene_fields.hpp"
#include "scripting/libs/scene_support.hpp"
#include "scripting/libs/sceneobject_lib.hpp"

namespace q::scripting {

using scene::arg;
using scene::itemArg;
using scene::stringArg;

namespace {

// Items are named by `handle`; older callers send `obj`.
engine::ItemInstance* theItem(CallContext& c, bool quiet = false) {
  if (arg(c.payload, "handle").is_null() && !arg(c.payload, "obj").is_null()) return itemArg(c, c.target, "obj", quiet);
  return itemArg(c, c.target, "handle", quiet);
}

std::string itemType(const engine::ItemInstance& inst) {
  return inst.getItem() ? inst.getItem()->type : inst.getType();
}

Task<Json> createItemTask(scene::SceneLibrary* lib, scene::Life life, engine::Engine* eng, std::string ref,
                          std::string type, Json attributes) {
  std::shared_ptr<engine::ItemInstance> inst;
  try {
    inst = co_await eng->loadingManager().create(ref, type, std::move(attributes));
  } catch (const std::exception& e) {
    log::error("Item.create(): could not create an item of type " + type + ": " + e.what());
  }
  if (!inst || !*life) co_return Json();
  lib->kept().keep(inst);
  co_return lib->runtime().handleOf(inst.get());
}

}  // namespace

RuntimeLibrary::Functions ItemLibrary::functions() {
  return {
      // Searches the items the game has loaded; what a script gets is held
      // for it until the next reset, so its handle stays good.
      {"findByName",
       [this](CallContext& c) -> LibAnswer {
         const Json& name = arg(c.payload, "name");
         if (!name.is_string()) return Json();
         for (auto* inst : c.loadingManager().getAllItemInstances())
           if (!inst->destroyed() && inst->getItem() && inst->getName() == name.get<std::string>())
             return holdAndAnswer(c, inst->getId());
         return Json();
       }},
      {"findById",
       [this](CallContext& c) -> LibAnswer {
         const Json& id = arg(c.payload, "id");
         if (!id.is_string()) return Json();
         auto* inst = c.loadingManager().getWeakItemInstance(id.get<std::string>());
         return inst && !inst->destroyed() ? holdAndAnswer(c, id.get<std::string>()) : Json();
       }},
      {"getId",
       [](CallContext& c) -> LibAnswer {
         auto* i = theItem(c);
         return i ? Json(i->getId()) : Json();
       }},
      {"getName",
       [](CallContext& c) -> LibAnswer {
         auto* i = theItem(c);
         return i ? Json(i->getName()) : Json();
       }},
      {"getType",
       [](CallContext& c) -> LibAnswer {
         auto* i = theItem(c);
         return i ? Json(itemType(*i)) : Json();
       }},
      {"get",
       [this](CallContext& c) -> LibAnswer {
         auto* i = theItem(c);
         auto name = stringArg(c, c.target, "name");
         if (!i || !name) return Json();
         auto* f = i->getField(*name);
         if (!f) f = i->getLink(*name);
         if (!f) return Json();
         return SceneObjectLibrary::fieldAnswer(c, *this, *f, true);
       }},
      {"getLinkItem",
       [this](CallContext& c) -> LibAnswer {
         auto* i = theItem(c);
         auto name = stringArg(c, c.target, "name");
         if (!i || !name) return Json();
         auto* f = i->getLink(*name);
         if (!f) f = i->getField(*name);
         if (!f || !f->isLink()) return Json();
         return SceneObjectLibrary::fieldAnswer(c, *this, *f, false);
       }},
      {"set", [](CallContext& c) { return setField(c, "value"); }},
      {"setLinkItem", [](CallContext& c) { return setField(c, "item"); }},
      {"create",
       [this](CallContext& c) -> LibAnswer {
         auto type = stringArg(c, c.target, "type");
         if (!type) return Json();
         return createItemTask(this, life(), &c.engine(), kept().referenceId(), *type, scene::engineOptions(c, arg(c.payload, "attributes")));
       }},
      // The script lets go of the item; it goes once nothing else holds it.
      {"delete",
       [this](CallContext& c) -> LibAnswer {
         auto* i = theItem(c, true);
         if (!i) {
           log::error("Item unknown!");
           return Json();
         }
         kept().release(c.loadingManager(), i);
         c.runtime.forget(i);
         return Json();
       }},
  };
}

LibAnswer ItemLibrary::holdAndAnswer(CallContext& c, const std::string& itemId) {
  auto inst = c.loadingManager().get(itemId, kept().referenceId());
  if (!inst) return Json();
  kept().keep(inst);
  return c.runtime.handleOf(inst.get());
}

LibAnswer ItemLibrary::setField(CallContext& c, const char* valueKey) {
  auto* i = theItem(c);
  auto name = stringArg(c, c.target, "name");
  if (!i || !name) return Json();
  model::FieldInstance* f = i->getField(*name);
  if (!f) f = i->getLink(*name);
  if (!f || (std::string_view(valueKey) == "item" && !f->isLink())) {
    log::error("Field " + *name + " not found!");
    return Json();
  }
  auto v = SceneObjectLibrary::fieldValueFromScript(c, *f, arg(c.payload, valueKey));
  if (!v) return Json();
  if (f->isLink()) {
    model::PreparedItem* target = v->is_string() ? c.itemRepo().getLoadedItem(v->get<std::string>()) : nullptr;
    i->setLinkItem(*name, target);
  } else {
    i->setFieldValue(*name, std::move(*v));
  }
  return Json();
}

// ---- video: playback arrives with the video decoder

RuntimeLibrary::Functions VideoLibrary::functions() {
  Functions f;
  for (const char* name : {"play", "pause", "setTimeAbsolute", "setTimeRelative"}) {
    f.emplace_back(name, [](CallContext& c) -> LibAnswer {
      auto* i = theItem(c);
      if (!i) return Json();
      if (itemType(*i) != "Video") {
        log::error(c.target + ": the item is not a Video but a " + itemType(*i));
        return Json();
      }
      return scene::notAvailable(c.target, "video playback");
    });
  }
  return f;
}

// ---- loader

namespace {

struct LoadKind {
  const char* fn;
  const char* expected;  // the item type the path must name
  const char* loadAs;    // the loading manager's type
};
constexpr LoadKind kLoads[] = {
    {"loadImage", "Image", "Image"},       {"loadMaterial", "Material", "Material"},
    {"loadMesh", "Mesh", "Mesh"},          {"loadPrefab", "Prefab", "Prefab"},
    {"loadFont", "Font", "Font"},          {"loadGridMap", "GridMap", "GridMap"},
};

Task<Json> loadByPath(scene::SceneLibrary* lib, scene::Life life, engine::Engine* eng, LoadKind kind,
                      std::string path, Json options) {
  model::ItemRepo& repo = eng->itemRepo();
  std::string baseId = eng->project() && eng->project()->getItem() ? eng->project()->getId() : repo.rootItemId();
  Json id;
  try {
    id = co_await repo.resolveRelativePath(path, baseId);
  } catch (const std::exception&) {
    id = nullptr;
  }
  if (!*life) co_return Json();
  model::PreparedItem* item = nullptr;
  if (id.is_string() && !id.get<std::string>().empty()) {
    // Locals, not temporaries or default arguments, in a co_await'ed call (GCC 12).
    std::string itemId = id.get<std::string>();
    model::LoadOptions loadOptions;
    try {
      item = co_await repo.loadItem(itemId, loadOptions);
    } catch (const std::exception&) {
      item = nullptr;
    }
  }
  if (!*life) co_return Json();
  if (!item) {
    log::error("Item was not found: " + path);
    co_return Json();
  }
  if (item->type != kind.expected) {
    log::error(std::string("Item has not the expected type '") + kind.expected + "' but is of type '" + item->type +
               "': " + path);
    co_return Json();
  }
  engine::InstanceOptions o;
  o.waitUntilFinished = true;
  if (std::string_view(kind.fn) == "loadImage") {
    o.lodMode = engine::LodMode::OnlyHighestLod;  // images: only the best level
    const Json& flip = scene::arg(options, "flipY");
    if (flip.is_boolean()) o.flipY = flip.get<bool>();
  }
  std::shared_ptr<engine::ItemInstance> inst;
  try {
    std::string ref = lib->kept().referenceId();
    std::string loadAs = kind.loadAs;
    Json noValues;
    inst = co_await eng->loadingManager().load(ref, item, loadAs, o, noValues);
  } catch (const std::exception& e) {
    log::error(std::string("Could not load ") + path + ": " + e.what());
  }
  if (!inst || !*life) co_return Json();
  lib->kept().keep(inst);
  co_return lib->runtime().handleOf(inst.get());
}

}  // namespace

RuntimeLibrary::Functions LoaderLibrary::functions() {
  Functions f = {{"getItemCountToLoad", [](CallContext& c) -> LibAnswer {
                    return Json(c.loadingManager().getItemCountToLoad());
                  }}};
  for (const LoadKind& kind : kLoads) {
    f.emplace_back(kind.fn, [this, kind](CallContext& c) -> LibAnswer {
      auto path = stringArg(c, c.target, "path");
      if (!path) return Json();
      return loadByPath(this, life(), &c.engine(), kind, *path, arg(c.payload, "options"));
    });
  }
  return f;
}

// ---- project and scene entries

namespace {

// The entries of the project's scene list, in order, with their scene item ids.
struct SceneListEntry {
  model::Block* block = nullptr;
  std::string sceneId;
};
std::vector<SceneListEntry> sceneList(engine::Engine& eng) {
  std::vector<SceneListEntry> out;
  auto* project = eng.project();
  model::PreparedItem* item = project ? project->getItem() : nullptr;
  model::FieldInstance* list = item ? item->field("Scenes") : nullptr;
  if (!list) return out;
  for (auto& entry : list->blocks) {
    auto* link = entry->findField("Scene");
    std::string id = link && link->value.is_string() ? link->value.get<std::string>()
                     : link && link->linked           ? link->linked->id
                                                      : std::string();
    if (!id.empty()) out.push_back({entry.get(), id});
  }
  return out;
}

model::Block* sceneEntryBlock(engine::Engine& eng, const std::string& sceneId) {
  for (const auto& e : sceneList(eng))
    if (e.sceneId == sceneId) return e.block;
  return nullptr;
}

LibAnswer setEntry(CallContext& c, const char* field) {
  auto id = stringArg(c, c.target, "id");
  const Json& v = arg(c.payload, "value");
  if (!id) return Json();
  model::Block* block = sceneEntryBlock(c.engine(), *id);
  if (!block) {
    log::error(c.target + ": the project has no scene " + *id);
    return Json();
  }
  if (auto* f = block->findField(field)) c.itemRepo().setFieldValue(*f, Json(v.is_boolean() && v.get<bool>()));
  return Json();
}

}  // namespace

RuntimeLibrary::Functions ProjectLibrary::functions() {
  return {
      {"getScenes",
       [](CallContext& c) -> LibAnswer {
         Json out = Json::array();
         for (const auto& e : sceneList(c.engine())) out.push_back(e.sceneId);
         return out;
       }},
      {"getSceneByName",
       [](CallContext& c) -> LibAnswer {
         auto name = stringArg(c, c.target, "name");
         if (!name) return Json();
         for (const auto& e : sceneList(c.engine()))
           if (auto* scene = c.itemRepo().getLoadedItem(e.sceneId); scene && scene->name == *name)
             return Json(e.sceneId);
         return Json();
       }},
      {"getGravity",
       [](CallContext& c) -> LibAnswer {
         if (!c.engine().project()) return Json(-1);
         return scene::vec3Json(c.engine().project()->gravity());
       }},
      {"setGravity",
       [](CallContext& c) -> LibAnswer {
         auto g = scene::vec3Arg(c.target, arg(c.payload, "value"), "value");
         if (!g) return Json();
         if (!c.engine().project()) {
           log::error(c.target + ": no project is loaded");
           return Json();
         }
         c.engine().project()->setGravity(*g);
         return Json();
       }},
  };
}

RuntimeLibrary::Functions SceneEntryLibrary::functions() {
  // Loaded: the entry's `Load`; active: the project shows the scene now.
  auto flag = [](bool active) {
    return [active](CallContext& c) -> LibAnswer {
      const Json& id = arg(c.payload, "id");
      if (!id.is_string() || !c.engine().project()) return Json(false);
      model::Block* block = sceneEntryBlock(c.engine(), id.get<std::string>());
      if (!block) return Json(false);
      if (!active) {
        auto* f = block->findField("Load");
        return Json(!f || f->value.is_null() || f->value == Json(true));
      }
      for (const auto& e : c.engine().project()->scenes())
        if (e.blockId == block->id) return Json(e.active);
      return Json(false);
    };
  };
  return {
      {"setLoaded", [](CallContext& c) { return setEntry(c, "Load"); }},
      {"setActivated", [](CallContext& c) { return setEntry(c, "Active"); }},
      {"isActive", flag(true)},
      {"isLoaded", flag(false)},
  };
}

std::vector<std::unique_ptr<RuntimeLibrary>> makeItemLibraries() {
  std::vector<std::unique_ptr<RuntimeLibrary>> out;
  out.push_back(std::make_unique<ItemLibrary>("item"));
  out.push_back(std::make_unique<ItemLibrary>("mesh"));
  out.push_back(std::make_unique<ItemLibrary>("texture"));
  out.push_back(std::make_unique<VideoLibrary>());
  out.push_back(std::make_unique<ObjectLibrary>());
  out.push_back(std::make_unique<LoaderLibrary>());
  out.push_back(std::make_unique<ProjectLibrary>());
  out.push_back(std::make_unique<SceneEntryLibrary>());
  return out;
}

}  // namespace q::scripting
