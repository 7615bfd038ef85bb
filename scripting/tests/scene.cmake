# The scene part's tests: field value checks, and the Lua files
# lua/sceneapi/*_scene.lua run against an engine showing a scene.
q_test(scripting_scene_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/scene_test.cpp
  DEPS q_scripting q_testsupport)
target_compile_definitions(scripting_scene_tests PRIVATE Q_SOURCE_DIR_FALLBACK="${PROJECT_SOURCE_DIR}")
