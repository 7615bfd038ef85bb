# The host part's tests: the Lua-file runner that every part's Lua tests go
# through, and the host's own C++ tests.
q_test(scripting_lua_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/lua_test_runner.cpp
  DEPS q_scripting q_testsupport)
target_compile_definitions(scripting_lua_tests PRIVATE Q_SOURCE_DIR_FALLBACK="${PROJECT_SOURCE_DIR}")

q_test(scripting_host_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_test.cpp
  DEPS q_scripting q_testsupport)
