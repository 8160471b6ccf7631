# sherpa-onnx C API from the pinned wheel unpacked by scripts/third-party.sh.
# Header and libraries must be of one release: config structs change layout between
# releases and a mismatch crashes silently instead of failing to link.
set(VESKO_SHERPA_ONNX_VERSION "2.0.1")
set(VESKO_SHERPA_ONNX_DIR "${CMAKE_SOURCE_DIR}/third_party/sherpa-onnx")

if(NOT EXISTS "${VESKO_SHERPA_ONNX_DIR}/VERSION")
  execute_process(COMMAND bash "${CMAKE_SOURCE_DIR}/scripts/third-party.sh" RESULT_VARIABLE _sherpa_rc)
  if(NOT _sherpa_rc EQUAL 0)
    message(FATAL_ERROR "scripts/third-party.sh failed; sherpa-onnx is missing from ${VESKO_SHERPA_ONNX_DIR}")
  endif()
endif()
file(STRINGS "${VESKO_SHERPA_ONNX_DIR}/VERSION" _sherpa_have LIMIT_COUNT 1)
if(NOT _sherpa_have STREQUAL VESKO_SHERPA_ONNX_VERSION)
  message(FATAL_ERROR "third_party/sherpa-onnx holds ${_sherpa_have}, the build expects "
                      "${VESKO_SHERPA_ONNX_VERSION}: run scripts/third-party.sh")
endif()
# Re-run configure when the unpacked release changes.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${VESKO_SHERPA_ONNX_DIR}/VERSION")

add_library(sherpa_onnx_c SHARED IMPORTED)
set_target_properties(sherpa_onnx_c PROPERTIES
  IMPORTED_LOCATION "${VESKO_SHERPA_ONNX_DIR}/lib/libsherpa-onnx-c-api.so"
  IMPORTED_SONAME "libsherpa-onnx-c-api.so"
  INTERFACE_INCLUDE_DIRECTORIES "${VESKO_SHERPA_ONNX_DIR}/include")
# libsherpa-onnx-c-api.so finds libonnxruntime.so beside itself ($ORIGIN); the programs
# in the build tree find both through the build run path CMake gives them (the imported
# library's folder), which installing replaces (cmake/install.cmake).

target_link_libraries(vesko_lib PUBLIC sherpa_onnx_c)
target_compile_definitions(vesko_lib PUBLIC VESKO_SHERPA_ONNX_VERSION="${VESKO_SHERPA_ONNX_VERSION}")

# Synthetic speech models for the tests, written at build time by Debian's Python
# (python3-onnx, python3-numpy). Same bytes every run; never committed.
if(VESKO_BUILD_TESTS)
  set(VESKO_TEST_MODELS_DIR "${CMAKE_BINARY_DIR}/test-fixtures/models")
  add_custom_command(
    OUTPUT "${VESKO_TEST_MODELS_DIR}/.stamp"
    COMMAND ${CMAKE_COMMAND} -E rm -rf "${VESKO_TEST_MODELS_DIR}"
    COMMAND /usr/bin/python3 "${CMAKE_SOURCE_DIR}/tests/fixtures/gen_models.py" "${VESKO_TEST_MODELS_DIR}"
    COMMAND ${CMAKE_COMMAND} -E touch "${VESKO_TEST_MODELS_DIR}/.stamp"
    DEPENDS "${CMAKE_SOURCE_DIR}/tests/fixtures/gen_models.py"
    COMMENT "Generating synthetic speech models for the tests"
    VERBATIM)
  add_custom_target(vesko_test_models ALL DEPENDS "${VESKO_TEST_MODELS_DIR}/.stamp")
endif()

# Batch transcription against direct library calls, and the live loop's cost and
# latency (scripts/bench-asr.sh); not tests.
if(VESKO_BUILD_TESTS)
  add_executable(asr_bench EXCLUDE_FROM_ALL tests/bench/asr_bench.cpp)
  target_link_libraries(asr_bench PRIVATE vesko_lib)
  add_dependencies(asr_bench vesko_test_models)
  add_executable(asr_live_bench EXCLUDE_FROM_ALL tests/bench/asr_live_bench.cpp)
  target_link_libraries(asr_live_bench PRIVATE vesko_lib)
  add_dependencies(asr_live_bench vesko_test_models)
endif()
