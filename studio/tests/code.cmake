# The Code widget in the real program: a scene's script edited, undone,
# redone and saved through the studio, driven by a UI script.
if(TARGET q_testsupport AND (NOT Q_MODULES OR "host" IN_LIST Q_MODULES))
  q_test(studio_code_tests
    SOURCES code_smoke_test.cpp
    DEPS q_testsupport)
  add_dependencies(studio_code_tests quillora-studio)
endif()
