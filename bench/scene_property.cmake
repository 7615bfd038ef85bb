# scene_property_bench: a SceneObject member read (`box.mass`) through the
# scene library against a plain Lua C function reading the same field of the
# same node. Goal: member read <= 15x.
if(TARGET q_scripting)
  q_bench(scene_property_bench SOURCES scene_property_bench.cpp DEPS q_scripting)
endif()
