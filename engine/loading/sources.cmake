list(APPEND q_engine_sources loading/item_instance.cpp loading/loading_manager.cpp)
