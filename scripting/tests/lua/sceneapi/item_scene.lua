-- Items from scripts against the scene of sceneobject_scene.lua.
local t = require("testlib")
local Item = require("engine/item")
local SceneObject = require("engine/sceneobject")

test("an item made by a script: fields by member, links from nodes", function()
  local mat = Item.createMaterial({ roughnessIntensity = 0.25 }):await()
  t.truthy(mat, "material made")
  eq(mat._isItem, true)
  eq(mat:getType(), "Material")
  near(mat.roughnessIntensity, 0.25, 1e-9)
  mat.roughnessIntensity = 0.5
  near(mat:get("RoughnessIntensity"), 0.5, 1e-9)
  mat:set("RoughnessIntensity", "much")  -- a Float reads texts as numbers, else 0
  eq(mat.roughnessIntensity, 0)
  eq(Item.findById(mat:getId()):getId(), mat:getId())

  local box = SceneObject.findById("box000000001")
  box:setLinkItem("Material", mat)
  eq(box:getLinkItem("Material"):getId(), mat:getId())
  eq(box.material:getId(), mat:getId())
  box:setLinkItem("Material", nil)
  eq(box:getLinkItem("Material"), nil)

  mat:delete()
  eq(rawget(mat, "_handle"), nil)
end)

test("a linked item not loaded yet is loaded for the script", function()
  local box = SceneObject.findById("box000000003")
  local mat = box:getLinkItem("Material")
  t.truthy(mat, "linked material")
  eq(mat:getId(), "5c00000000000000000a7e01")
  eq(mat:getName(), "Rust")
  near(mat.roughnessIntensity, 0.75, 1e-9)
  eq(box.material:getId(), mat:getId())
end)

test("unknown item types and deleted items", function()
  eq(Item.create("NoSuchType", {}):await(), nil)
  local ghost = Item.new(987654)
  ghost:delete()  -- "Item unknown!" in the log
  eq(ghost:getId(), nil)
end)
