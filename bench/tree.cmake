# scene_tree_bench: a frame of the scene tree fully expanded at 100,000 nodes
# against 100 nodes, and opening a node of 10,000 children against a frame.
# undo_bench: one field change undone at 10,000 nodes against 10.
if(TARGET q_studio)
  q_bench(scene_tree_bench SOURCES scene_tree_bench.cpp DEPS q_studio)
endif()
if(TARGET q_engine)
  q_bench(undo_bench SOURCES undo_bench.cpp DEPS q_engine)
endif()
