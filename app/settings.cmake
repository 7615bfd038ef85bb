# User settings persistence (included from app/CMakeLists.txt when q_cache
# exists). Its tests are in app/tests.
q_library(q_settings SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/settings.cpp DEPS q_cache q_platform q_core)
