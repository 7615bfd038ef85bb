# Shared helpers for the project's CMake files.

set(Q_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)

# q_library(NAME SOURCES ... DEPS ... [PRIVATE_DEPS ...])
# One static library per folder; includes are rooted at the repository so a
# header is always named by its folder ("core/log.hpp").
function(q_library name)
  cmake_parse_arguments(Q "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${Q_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${Q_WARNINGS})
  if(Q_DEPS)
    target_link_libraries(${name} PUBLIC ${Q_DEPS})
  endif()
  if(Q_PRIVATE_DEPS)
    target_link_libraries(${name} PRIVATE ${Q_PRIVATE_DEPS})
  endif()
endfunction()

# Line tables only (-g1) in the default build for test and benchmark code
# and for the network transports (files that are mostly Beast's and Asio's
# templates): backtraces and breakpoints by line still work, and those
# files compile in a half to two thirds of the time (GCC's name tables for
# Beast's types are what split DWARF makes slow). Everything else keeps
# full debug info; -DQ_FULL_DEBUG=ON gives these files their variables too.
option(Q_FULL_DEBUG "Full debug info in test code and the network transports as well" OFF)
if(Q_FULL_DEBUG)
  set(Q_TEST_DEBUG_FLAGS "")
else()
  set(Q_TEST_DEBUG_FLAGS $<$<CONFIG:RelWithDebInfo>:-g1>)
endif()

# q_line_tables_only(FILE...): the transport files of the current folder.
function(q_line_tables_only)
  if(Q_TEST_DEBUG_FLAGS)
    set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS "${Q_TEST_DEBUG_FLAGS}")
  endif()
endfunction()

# q_test(NAME SOURCES ... DEPS ... [ENV VAR=VALUE ...] [LABELS ...])
# One GoogleTest executable, registered with CTest as one test. Tests find
# their scratch folder through Q_TEST_OUTPUT_DIR.
function(q_test name)
  cmake_parse_arguments(Q "" "" "SOURCES;DEPS;ENV;LABELS" ${ARGN})
  add_executable(${name} ${Q_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${Q_TEST_BIN_DIR})
  target_compile_options(${name} PRIVATE ${Q_WARNINGS})
  target_link_libraries(${name} PRIVATE ${Q_DEPS} GTest::gtest GTest::gtest_main Threads::Threads)
  # Test code needs no -O2: -Og compiles in about two thirds of the time and
  # still debugs well. The code under test keeps its libraries' flags.
  target_compile_options(${name} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-Og> ${Q_TEST_DEBUG_FLAGS})
  # Programs of several files parse the common headers once.
  list(LENGTH Q_SOURCES count)
  if(count GREATER 2)
    target_precompile_headers(${name} PRIVATE <utility> <gtest/gtest.h> <nlohmann/json.hpp> <boost/asio/io_context.hpp>)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "Q_TEST_OUTPUT_DIR=${Q_TEST_OUTPUT_DIR};Q_BIN_DIR=${CMAKE_BINARY_DIR}/bin;Q_SOURCE_DIR=${PROJECT_SOURCE_DIR};${Q_ENV}"
    TIMEOUT 600)
  if(Q_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${Q_LABELS}")
  endif()
endfunction()

# q_testsupport_planned(VAR): whether q_testsupport will exist once every
# folder is read. The tests of server/ and platform/ are declared before
# testsupport/ is, so they cannot ask if(TARGET q_testsupport).
function(q_testsupport_planned out)
  set(planned TRUE)
  foreach(dir server platform testsupport)
    if(Q_MODULES AND NOT dir IN_LIST Q_MODULES)
      set(planned FALSE)
    endif()
  endforeach()
  set(${out} ${planned} PARENT_SCOPE)
endfunction()
