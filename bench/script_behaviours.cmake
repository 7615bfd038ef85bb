# script_behaviours_bench: one played frame's update hooks over 1,000
# behaviours with an empty `update` against calling 1,000 Lua functions
# from C in a loop. Goal: behaviours <= 3x.
if(TARGET q_scripting)
  q_bench(script_behaviours_bench SOURCES script_behaviours_bench.cpp DEPS q_scripting)
endif()
