-- The project's scene list and gravity (run by scripting_scene_tests):
-- "Level 1" (5e…a61, loaded and shown, a box "Crate") and "Level 2"
-- (5e…a62, not loaded).
local t = require("testlib")
local project = require("engine/project")
local SceneObject = require("engine/sceneobject")
local Vector3 = require("engine/math/vector3")

local LEVEL1, LEVEL2 = "5e0000000000000000000a61", "5e0000000000000000000a62"

test("the scene list in order, by name, and each entry's state", function()
  local scenes = project.getScenes()
  eq(#scenes, 2)
  eq(scenes[1]:getId(), LEVEL1)
  eq(scenes[2]:getId(), LEVEL2)
  eq(project.getSceneByName("Level 2"):getId(), LEVEL2)
  eq(project.getSceneByName("Level 9"), nil)
  eq(scenes[1]:isLoaded(), true)
  eq(scenes[1]:isActive(), true)
  eq(scenes[2]:isLoaded(), false)
  eq(scenes[2]:isActive(), false)
  t.truthy(SceneObject.findByName("Crate"), "the shown scene's nodes are found")
end)

test("deactivating a scene takes its nodes out of the game; activating brings them back", function()
  local level1 = project.getSceneByName("Level 1")
  level1:deactivate()
  eq(level1:isActive(), false)
  eq(SceneObject.findByName("Crate"), nil)
  level1:activate()  -- the scene's graph is built again, in the background
  for _ = 1, 50 do
    if SceneObject.findByName("Crate") then break end
    require("engine/system").sleep(20):await()
  end
  eq(level1:isActive(), true)
  t.truthy(SceneObject.findByName("Crate"), "shown again")
end)

test("loading a scene that was not loaded shows it; unloading frees it", function()
  local level2 = project.getSceneByName("Level 2")
  level2:load()
  eq(level2:isLoaded(), true)
  for _ = 1, 50 do
    if level2:isActive() then break end
    require("engine/system").sleep(20):await()
  end
  eq(level2:isActive(), true)
  level2:unload()
  eq(level2:isLoaded(), false)
  for _ = 1, 50 do
    if not level2:isActive() then break end
    require("engine/system").sleep(20):await()
  end
  eq(level2:isActive(), false)
  eq(require("engine/sceneentry").new("5e00000000000000000000ff"):isLoaded(), false)
end)

test("gravity", function()
  local g = project.getGravity()
  near(g.y, -9.81, 1e-5)
  project.setGravity(Vector3.new(0, -3, 0))
  near(project.getGravity().y, -3, 1e-6)
  raises(function() project.setGravity({ y = 1 }) end, "value must be of type Vector3")
end)
