list(APPEND q_engine_sources
  player/player.cpp player/input.cpp player/render_pass.cpp
  player/renderer.cpp player/renderer_views.cpp player/renderer_editor.cpp player/renderer_input.cpp
  player/background_pass.cpp)
