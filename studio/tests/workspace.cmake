# The workspace: layout presets, the workspace state, shortcuts (headless),
# and the real program driven through a scene by a UI script.
if(TARGET q_testsupport)
  q_test(studio_workspace_tests
    SOURCES workspace_model_test.cpp shortcuts_test.cpp
    DEPS q_studio q_testsupport)
endif()

# Runs the real program, so it needs the host folder in the build.
if(TARGET q_testsupport AND (NOT Q_MODULES OR "host" IN_LIST Q_MODULES))
  q_test(studio_smoke_tests
    SOURCES studio_smoke_test.cpp
    DEPS q_testsupport)
  add_dependencies(studio_smoke_tests quillora-studio)
endif()
