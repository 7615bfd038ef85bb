# The core library's C++ tests: what Lua alone cannot see (events pushed by
# the engine, listeners owned by instances, storage on disk, engine-held
# variables and controllers, the pointer lock's refusal).
q_test(scripting_lib_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/corelib_test.cpp
  DEPS q_scripting q_testsupport)
