# Lua values against the engine's own MessagePack and JSON reader/writer.
q_test(scripting_math_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/math/msgpack_interop_test.cpp
  DEPS q_assets PkgConfig::LUA)
