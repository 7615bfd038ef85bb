# Script items: template and offsets, imports, error locations, runners and
# instances over play/pause/stop with a real Lua state, engine and service.
q_test(scripting_items_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/items/script_template_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/items/game_scripts_test.cpp
  DEPS q_scripting q_testsupport)
