# Script items: the code template with its line offsets, imports, public
# properties, runners and the per-node instances while a game plays.
list(APPEND q_scripting_sources
  ${CMAKE_CURRENT_LIST_DIR}/script_template.cpp
  ${CMAKE_CURRENT_LIST_DIR}/script_runner.cpp
  ${CMAKE_CURRENT_LIST_DIR}/game_scripts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/registration.cpp)
