if(TARGET q_testsupport)
  q_test(studio_panels_tests SOURCES log_store_test.cpp debug_session_test.cpp profiler_model_test.cpp
    render_overlay_test.cpp DEPS q_studio q_testsupport)
endif()
