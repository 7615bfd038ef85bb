# The runtime libraries behind the core Lua modules (events, system,
# storage, variables, controllers, pointer).
list(APPEND q_scripting_sources
  ${CMAKE_CURRENT_LIST_DIR}/core_registration.cpp
  ${CMAKE_CURRENT_LIST_DIR}/events_lib.cpp
  ${CMAKE_CURRENT_LIST_DIR}/system_lib.cpp
  ${CMAKE_CURRENT_LIST_DIR}/storage_lib.cpp
  ${CMAKE_CURRENT_LIST_DIR}/variables_lib.cpp
  ${CMAKE_CURRENT_LIST_DIR}/input_libs.cpp)
