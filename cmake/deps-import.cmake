# Audio import decodes files through FFmpeg's libraries (Debian's libav*-dev).
pkg_check_modules(LIBAV REQUIRED IMPORTED_TARGET libavformat libavcodec libswresample libavutil)
target_link_libraries(vesko_lib PUBLIC PkgConfig::LIBAV)

# Decode time and the whole import against TranscribeAudio (scripts/bench-import.sh); not a test.
if(VESKO_BUILD_TESTS)
  add_executable(import_bench EXCLUDE_FROM_ALL tests/bench/import_bench.cpp)
  target_link_libraries(import_bench PRIVATE vesko_lib)
  add_dependencies(import_bench vesko_test_models)
endif()
