# code_editor_bench: a typed character plus a drawn frame at 20,000 lines
# against 200.
if(TARGET q_ui)
  q_bench(code_editor_bench SOURCES code_editor_bench.cpp DEPS q_ui)
endif()
