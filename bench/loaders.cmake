# glTF loading of a 100,000-triangle model against tinygltf's parse alone.
if(TARGET q_loaders)
  q_bench(loaders_bench SOURCES loaders_bench.cpp DEPS q_loaders)
endif()
