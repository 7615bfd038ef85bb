# Content model: preparing and flattening a 10,000-block scene against
# parsing the same JSON alone, and the cost of one observed field change.
if(TARGET q_model)
  q_bench(model_bench SOURCES model_bench.cpp DEPS q_model)
endif()
