# navigation_bench: a 48x48-tile navmesh rebuild against Recast's own calls
# on the same geometry (goal: at most 1.2x).
# audio_bench: mixing 64 playing sources through the mixer against OpenAL
# Soft rendering them alone (goal: at most 1.2x).
if(TARGET q_navigation)
  find_path(Q_BENCH_RECAST_INCLUDE Recast.h PATH_SUFFIXES recastnavigation REQUIRED)
  q_bench(navigation_bench SOURCES navigation_bench.cpp DEPS q_navigation ${RECAST_LIB} ${DETOUR_LIB})
  target_include_directories(navigation_bench SYSTEM PRIVATE ${Q_BENCH_RECAST_INCLUDE})
endif()
if(TARGET q_audio)
  pkg_check_modules(Q_BENCH_OPENAL REQUIRED IMPORTED_TARGET openal)
  q_bench(audio_bench SOURCES audio_bench.cpp DEPS q_audio PkgConfig::Q_BENCH_OPENAL)
endif()
