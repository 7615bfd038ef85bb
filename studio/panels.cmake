# The log, profiler and debugger panels (logic kept apart from drawing).
list(APPEND q_studio_sources log_store.cpp log_panel.cpp debug_session.cpp variables_panel.cpp
  profiler_model.cpp profiler_panel.cpp render_overlay.cpp)
