# The Lua value types and encoders against plain-table Lua doing the same
# work, in one run.
if(TARGET q_assets)
  pkg_check_modules(LUA_BENCH REQUIRED IMPORTED_TARGET lua5.4)
  q_bench(lua_math_bench SOURCES lua_math_bench.cpp DEPS q_assets PkgConfig::LUA_BENCH)
endif()
