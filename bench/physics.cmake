# physics_bench: a tick of 3,000 falling boxes through the bridge (node
# fields to bodies, the worker thread, results applied to the nodes) against
# stepping the same Bullet world directly.
if(TARGET q_physics)
  pkg_check_modules(Q_BENCH_BULLET REQUIRED IMPORTED_TARGET bullet)
  q_bench(physics_bench SOURCES physics_bench.cpp DEPS q_physics q_engine PkgConfig::Q_BENCH_BULLET)
endif()
