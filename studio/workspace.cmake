# The workspace: StudioView, toolbar and menus, play controls, saving and
# closing, layout presets, and the widget table the other parts plug into.
list(APPEND q_studio_sources
  studio_widgets.cpp layout_presets.cpp workspace_model.cpp studio_view.cpp)
