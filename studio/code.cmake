# The Code widget: the loaded scripts and shaders, their editor models, text
# written back after a pause in typing, edits in the shared undo history.
list(APPEND q_studio_sources code_session.cpp code_panel.cpp)
