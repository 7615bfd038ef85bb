list(APPEND q_engine_sources undo/undo_manager.cpp undo/edit_operations.cpp)
