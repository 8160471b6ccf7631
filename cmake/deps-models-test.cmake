# The speech-model download tests and benchmark serve archives from an in-process
# loopback HTTP server (cpp-httplib). The test targets are defined after the fragments,
# so the link is added once the directory is processed.
if(VESKO_BUILD_TESTS)
  pkg_check_modules(VESKO_TEST_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

  add_executable(model_download_bench tests/bench/model_download_bench.cpp)
  target_link_libraries(model_download_bench PRIVATE vesko_lib PkgConfig::VESKO_TEST_HTTPLIB)

  function(vesko_link_test_httplib)
    if(TARGET integration_tests)
      target_link_libraries(integration_tests PRIVATE PkgConfig::VESKO_TEST_HTTPLIB)
    endif()
  endfunction()
  cmake_language(DEFER CALL vesko_link_test_httplib)
endif()
