# scripts/bench-crash.sh: the stop of a one-hour recording. Not part of `all`.
add_executable(recording_bench EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/tests/bench/recording_bench.cpp)
target_link_libraries(recording_bench PRIVATE vesko_lib)
target_include_directories(recording_bench PRIVATE ${CMAKE_SOURCE_DIR})
