if(TARGET q_testsupport)
  q_test(studio_tree_tests
    SOURCES tree_model_test.cpp tree_edit_test.cpp
    DEPS q_studio q_testsupport)
endif()
