list(APPEND q_engine_sources player/player.cpp player/renderer.cpp)
