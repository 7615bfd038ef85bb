if(TARGET q_studio)
  q_bench(log_panel_bench SOURCES log_panel_bench.cpp DEPS q_studio)
endif()
