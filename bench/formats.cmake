# Reading the package of a 10,000-block game against parsing its JSON alone.
if(TARGET q_formats)
  q_bench(formats_bench SOURCES formats_bench.cpp DEPS q_formats)
endif()
