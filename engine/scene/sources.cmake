list(APPEND q_engine_sources scene/sg_item.cpp scene/scene_graph.cpp)
