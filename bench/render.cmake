# Renderer submit cost against a bare loop of the same GL calls.
if(TARGET q_render)
  pkg_check_modules(Q_BENCH_SDL2 REQUIRED IMPORTED_TARGET sdl2)
  pkg_check_modules(Q_BENCH_EPOXY REQUIRED IMPORTED_TARGET epoxy)
  q_bench(render_bench
    SOURCES render_bench.cpp
    DEPS q_render PkgConfig::Q_BENCH_SDL2 PkgConfig::Q_BENCH_EPOXY)
endif()
