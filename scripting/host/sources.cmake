# The Lua host, the script engine and runtime, and the host's own runtime
# libraries (console, tools).
list(APPEND q_scripting_sources
  ${CMAKE_CURRENT_LIST_DIR}/lua_host.cpp
  ${CMAKE_CURRENT_LIST_DIR}/message_codec.cpp
  ${CMAKE_CURRENT_LIST_DIR}/script_engine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/script_runtime.cpp
  ${CMAKE_CURRENT_LIST_DIR}/registration.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../libs/console_lib.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../libs/tools_lib.cpp)

# Each part defines its registration function in this file; until the file
# exists, registration.cpp stands in for it. (The library is static, so a
# weak default would win over a definition nothing else pulls in.)
set(q_registration_files
  "CORE=libs/core_registration.cpp"
  "SCENE=libs/scene_registration.cpp"
  "ITEMS=items/registration.cpp")
set(q_registration_defs)
foreach(entry ${q_registration_files})
  string(REPLACE "=" ";" parts "${entry}")
  list(GET parts 0 part)
  list(GET parts 1 file)
  if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/../${file})
    list(APPEND q_registration_defs Q_HAVE_${part}_REGISTRATION)
  endif()
endforeach()
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/registration.cpp PROPERTIES
  COMPILE_DEFINITIONS "${q_registration_defs}")
