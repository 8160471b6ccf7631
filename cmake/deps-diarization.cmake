# Diarization figures on 60 s of two voices (scripts/bench-diarization.sh); not a test.
if(VESKO_BUILD_TESTS)
  add_executable(diarization_bench EXCLUDE_FROM_ALL tests/bench/diarization_bench.cpp)
  target_link_libraries(diarization_bench PRIVATE vesko_lib)
  add_dependencies(diarization_bench vesko_test_models)
endif()
