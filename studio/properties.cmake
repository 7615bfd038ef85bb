# The inspector: the item stack, history and shared fields of several
# selected nodes (logic), and the panel.
list(APPEND q_studio_sources properties_model.cpp properties_panel.cpp)
