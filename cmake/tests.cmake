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
