if(TARGET q_testsupport)
  q_test(studio_tree_tests
    SOURCES tree_model_test.cpp tree_edit_test.cpp tree_view_test.cpp tree_prefab_test.cpp
    DEPS q_studio q_testsupport)
endif()

# Runs the real program, so it needs the host folder in the build.
if(TARGET q_testsupport AND (NOT Q_MODULES OR "host" IN_LIST Q_MODULES))
  q_test(studio_tree_smoke_tests
    SOURCES tree_smoke_test.cpp
    DEPS q_testsupport)
  add_dependencies(studio_tree_smoke_tests quillora-studio)
endif()
