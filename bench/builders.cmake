# Text extrusion and ribbon sweeping against filling the same vertex arrays.
if(TARGET q_builders)
  q_bench(builders_bench SOURCES builders_bench.cpp DEPS q_builders)
endif()
