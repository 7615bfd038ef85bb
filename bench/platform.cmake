if(TARGET q_platform AND TARGET q_server)
  q_bench(platform_bench SOURCES platform_bench.cpp DEPS q_platform q_server)
endif()
