# The scene tree: its row model and selection rules, the edits it makes
# (add, remove, clone, copy, cut, paste), the ImGui drawing and the panel.
list(APPEND q_studio_sources
  scene_tree_model.cpp scene_tree_edit.cpp scene_tree_view.cpp scene_tree_panel.cpp)
