if(TARGET q_testsupport)
  q_test(studio_properties_tests SOURCES properties_test.cpp DEPS q_studio q_testsupport)
endif()
