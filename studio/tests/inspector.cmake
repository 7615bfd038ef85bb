if(TARGET q_testsupport)
  q_test(studio_inspector_tests SOURCES inspector_test.cpp DEPS q_studio q_testsupport)
endif()
