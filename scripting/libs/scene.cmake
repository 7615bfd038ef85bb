# The scene part: scene objects, node classes, items, loading by path,
# the project's scene list.
list(APPEND q_scripting_sources
  ${CMAKE_CURRENT_LIST_DIR}/scene_fields.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scene_support.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sceneobject_lib.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sg_libs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/item_libs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scene_registration.cpp)
