# Shared helpers for engine targets: unit tests, fuzz targets and benchmarks.
include(GoogleTest)

# kelvor_add_test(NAME name SOURCES ... LIBS ... [LABELS ...])
# One GoogleTest executable; each test case becomes a CTest test.
function(kelvor_add_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${T_NAME} PRIVATE TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
  gtest_discover_tests(${T_NAME}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "unit;${T_LABELS}" TIMEOUT 300)
endfunction()

# kelvor_add_fuzz_target(NAME name SOURCES ... LIBS ... CORPUS dir)
# With KELVOR_FUZZ=ON (clang) this is a libFuzzer binary. Otherwise the same
# LLVMFuzzerTestOneInput is linked with a small driver that replays every file of
# the seed corpus, and that replay is a CTest case, so CI exercises the harness.
function(kelvor_add_fuzz_target)
  cmake_parse_arguments(F "" "NAME;CORPUS" "SOURCES;LIBS" ${ARGN})
  if(KELVOR_FUZZ)
    add_executable(${F_NAME} ${F_SOURCES})
    target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  else()
    add_executable(${F_NAME} ${F_SOURCES} ${PROJECT_SOURCE_DIR}/tools/fuzz/replay_main.cpp)
    target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
    add_test(NAME ${F_NAME}.replay COMMAND ${F_NAME} ${F_CORPUS})
    set_tests_properties(${F_NAME}.replay PROPERTIES LABELS "fuzz-replay" TIMEOUT 300)
  endif()
endfunction()

# kelvor_add_bench(NAME name SOURCES ... LIBS ...): built, never run by ctest.
function(kelvor_add_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# Adds every immediate subdirectory of the current one that has a CMakeLists.txt,
# so modules, test groups, fuzz targets and benchmarks join the build as they appear.
macro(kelvor_add_subdirs)
  file(GLOB _kelvor_subdirs LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _kelvor_subdirs)
  foreach(_d IN LISTS _kelvor_subdirs)
    if(IS_DIRECTORY ${_d} AND EXISTS ${_d}/CMakeLists.txt)
      add_subdirectory(${_d})
    endif()
  endforeach()
endmacro()
