list(APPEND q_engine_sources shortcuts/shortcuts.cpp)
