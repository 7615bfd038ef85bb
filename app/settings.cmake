# User settings persistence (included from app/CMakeLists.txt when q_cache
# exists). Its tests live with the storage layer in platform/cache/tests.
q_library(q_settings SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/settings.cpp DEPS q_cache q_platform q_core)

q_test(settings_tests
  SOURCES ${PROJECT_SOURCE_DIR}/platform/cache/tests/settings_test.cpp
  DEPS q_settings)
