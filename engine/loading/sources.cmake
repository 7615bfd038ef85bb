list(APPEND q_engine_sources
  loading/item_instance.cpp
  loading/loading_manager.cpp
  loading/instance_types.cpp
  loading/instances/linked_list.cpp
  loading/instances/texture_instance.cpp
  loading/instances/mesh_instance.cpp
  loading/instances/material_instance.cpp
  loading/instances/code_instances.cpp
  loading/instances/scene_instance.cpp
  loading/instances/project_instance.cpp
  loading/instances/variable_set_instance.cpp
  loading/instances/other_instances.cpp)
