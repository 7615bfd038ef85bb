# Local platform service: authenticated GETs per second over keep-alive and
# recursive aggregation of a 1,000-item game.
if(TARGET q_server)
  q_bench(server_bench SOURCES server_bench.cpp DEPS q_server)
endif()
# Deep-cloning a 1,000-item game as a job against a recursive read plus
# writing as many items.
if(TARGET q_server)
  q_bench(jobs_bench SOURCES jobs_bench.cpp DEPS q_server)
endif()
