# Local storage: cached item files read back from disk against a plain file
# read, and the per-use index update against a bare map lookup.
if(TARGET q_cache)
  q_bench(cache_bench SOURCES cache_bench.cpp DEPS q_cache)
endif()
