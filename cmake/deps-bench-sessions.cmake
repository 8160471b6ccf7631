# Benchmark of the session index (Google Benchmark); built on demand by
# scripts/bench-sessions.sh, not part of `all`.
find_package(benchmark QUIET)
if(benchmark_FOUND)
  add_executable(session_bench EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/tests/bench/session_bench.cpp)
  target_link_libraries(session_bench PRIVATE vesko_lib benchmark::benchmark)
endif()
