find_package(GTest REQUIRED)
include(GoogleTest)

# Pure logic: no servers, no window.
file(GLOB VESKO_UNIT_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/unit/*.cpp)
add_executable(unit_tests ${VESKO_UNIT_TESTS})
target_link_libraries(unit_tests PRIVATE vesko_lib GTest::gtest GTest::gtest_main GTest::gmock)
gtest_discover_tests(unit_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit)

# Real local servers, real sound server, real sherpa-onnx.
file(GLOB VESKO_INTEGRATION_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/integration/*.cpp)
if(VESKO_INTEGRATION_TESTS)
  add_executable(integration_tests ${VESKO_INTEGRATION_TESTS})
  target_link_libraries(integration_tests PRIVATE vesko_lib GTest::gtest GTest::gtest_main GTest::gmock)
  gtest_discover_tests(integration_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS integration)
endif()

# A small program that updates itself; the updater's integration test replaces a copy
# of it through a symbolic link and watches the new program start.
add_executable(update_probe tests/fixtures/update_probe.cpp)
target_link_libraries(update_probe PRIVATE vesko_lib)
if(TARGET integration_tests)
  add_dependencies(integration_tests update_probe)
  target_compile_definitions(integration_tests PRIVATE UPDATE_PROBE_PATH="$<TARGET_FILE:update_probe>")
endif()

# The check that keeps the changelog's newest entry at the project's version.
add_test(NAME VersionCheck.ChangelogAgainstProjectVersion
         COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -P ${CMAKE_SOURCE_DIR}/tests/unit/version_check_test.cmake)
set_tests_properties(VersionCheck.ChangelogAgainstProjectVersion PROPERTIES LABELS unit)
