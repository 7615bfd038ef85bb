# The scene graph: building the live scene of a 10,000-block scene against
# preparing it, and a field change reaching its node against the setter.
if(TARGET q_engine)
  q_bench(engine_scene_bench SOURCES engine_scene_bench.cpp DEPS q_engine)
endif()
