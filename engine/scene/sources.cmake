list(APPEND q_engine_sources
  scene/sg_item.cpp scene/scene_graph.cpp scene/scene_graph_collection.cpp scene/scene_events.cpp
  scene/object_clone.cpp
  scene/nodes/geometry_nodes.cpp scene/nodes/mesh_node.cpp scene/nodes/light_camera.cpp scene/nodes/other_nodes.cpp)
# The node types draw with the content builders (text, ribbons, labels, sky).
cmake_language(DEFER CALL target_link_libraries q_engine PUBLIC q_builders)
