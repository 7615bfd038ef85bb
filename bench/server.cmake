# Local platform service: authenticated GETs per second over keep-alive and
# recursive aggregation of a 1,000-item game.
if(TARGET q_server)
  q_bench(server_bench SOURCES server_bench.cpp DEPS q_server)
endif()
