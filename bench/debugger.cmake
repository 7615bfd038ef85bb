# debugger_bench: a game's per-frame script with the debugger armed (line
# hook on, no breakpoint) against the same script with it off.
# Goal: armed <= 1.1x off.
if(TARGET q_scripting)
  q_bench(debugger_bench SOURCES debugger_bench.cpp DEPS q_scripting)
endif()
