# Sanitizer builds. Both apply to every file of the build, libraries
# included: a sanitizer or coverage map that stops at the harness misses the
# code under test.
#
# Q_SANITIZE: ASan and UBSan on the whole build (scripts/test-sanitize, GCC).
# Q_FUZZ: the fuzz build (scripts/fuzz, clang): everything carries libFuzzer's
# coverage, ASan and UBSan, and fuzz/ links its targets with libFuzzer.

option(Q_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(Q_FUZZ "Build the fuzz targets with libFuzzer; instrument every library (clang)" OFF)

if(Q_SANITIZE OR Q_FUZZ)
  # A UB finding stops the program, so tests and fuzzers report it as a
  # failure instead of a line in a log nobody reads.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

if(Q_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "Q_FUZZ needs clang (libFuzzer); configure with CXX=clang++-14")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link
    # clang 14's function-type check misfires on coroutine frames.
    -fno-sanitize=function)
  # Boost 1.74 enables asio's co_await support for GCC only; clang has it too.
  add_compile_definitions(BOOST_ASIO_HAS_CO_AWAIT)
endif()
