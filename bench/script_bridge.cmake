# script_bridge_bench: a small engine call through the Lua bridge (a
# property read answering a number) against a plain Lua C function doing
# the same lookup. Goal: bridge <= 15x.
if(TARGET q_scripting)
  q_bench(script_bridge_bench SOURCES script_bridge_bench.cpp DEPS q_scripting)
endif()
