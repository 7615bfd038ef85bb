# engine_frame_bench: one engine frame of a 10,000-node static scene against
# the GL renderer's own frame of the same render objects.
# engine_scene_bench: building the live scene of a 10,000-block scene against
# preparing it, and a field change reaching its node against the setter.
if(TARGET q_engine)
  pkg_check_modules(Q_BENCH_ENGINE_SDL2 REQUIRED IMPORTED_TARGET sdl2)
  pkg_check_modules(Q_BENCH_ENGINE_EPOXY REQUIRED IMPORTED_TARGET epoxy)
  q_bench(engine_frame_bench
    SOURCES engine_frame_bench.cpp
    DEPS q_engine PkgConfig::Q_BENCH_ENGINE_SDL2 PkgConfig::Q_BENCH_ENGINE_EPOXY)
  q_bench(engine_scene_bench SOURCES engine_scene_bench.cpp DEPS q_engine)
endif()
