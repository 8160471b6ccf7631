# Fuzz targets for the WAV reader and the session decoder. libFuzzer comes with clang while
# the program is built with g++, so the targets are a separate clang build of
# tests/fuzz (target `fuzz`, not part of `all`; scripts/run-fuzz.sh builds and runs it).
find_program(VESKO_FUZZ_CXX NAMES clang++-14 clang++)
if(VESKO_FUZZ_CXX)
  include(ExternalProject)
  ExternalProject_Add(fuzz_targets
    SOURCE_DIR ${CMAKE_SOURCE_DIR}/tests/fuzz
    BINARY_DIR ${CMAKE_BINARY_DIR}/fuzz/build
    # No build type: the libraries' own assertions stay on while fuzzing.
    CMAKE_ARGS -DCMAKE_CXX_COMPILER=${VESKO_FUZZ_CXX}
               -DVESKO_ROOT=${CMAKE_SOURCE_DIR}
    BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --parallel 2
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON
    EXCLUDE_FROM_ALL ON)
  add_executable(fuzz_seeds EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/tests/fuzz/seeds.cpp)
  target_link_libraries(fuzz_seeds PRIVATE vesko_lib)
  add_custom_target(fuzz DEPENDS fuzz_targets fuzz_seeds)
endif()
