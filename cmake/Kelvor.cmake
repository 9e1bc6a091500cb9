# Shared helpers for engine targets: unit tests, fuzz targets and benchmarks.
include(GoogleTest)

# ThreadSanitizer for the tests that share media sessions between threads:
#   cmake -B build-tsan -G Ninja -DKELVOR_TSAN=ON -DKELVOR_BENCH=OFF -DTALVANE_APP=OFF
#   ninja -C build-tsan -j2 kelvor_engine_test
#   ctest --test-dir build-tsan -R 'SessionShare|MediaSession' -j2
option(KELVOR_TSAN "Build with ThreadSanitizer" OFF)
if(KELVOR_TSAN)
  add_compile_options(-fsanitize=thread)
  add_link_options(-fsanitize=thread)
endif()

# AddressSanitizer with UndefinedBehaviorSanitizer over everything the tree builds;
# undefined behaviour stops the program, so a test run fails on it. scripts/sanitize
# builds such a tree (build-asan/) and runs the engine's and the binding's unit tests.
option(KELVOR_ASAN "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(KELVOR_ASAN)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Test code (tests, their precompiled header, fuzz replays) is compiled for quick builds,
# not for speed: -Og compiles expectation-heavy files faster than -O1 (which is faster than
# -O2, and than -O0, which emits every inline helper out of line), and without debug info
# a test file compiles in about an eighth less time and its object is half the size, which
# the links feel too. The code under test keeps the libraries' own optimisation and
# KELVOR_DEBUG_INFO; -DKELVOR_TEST_DEBUG_INFO=line or full puts debug info back in tests.
set(KELVOR_TEST_DEBUG_INFO none CACHE STRING "Debug info in test code of optimised builds: none, line or full")
set_property(CACHE KELVOR_TEST_DEBUG_INFO PROPERTY STRINGS none line full)
function(kelvor_test_code target)
  if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    set(_g_none -g0)
    set(_g_line -g1)
    set(_g_full -g)
    target_compile_options(${target} PRIVATE -Og ${_g_${KELVOR_TEST_DEBUG_INFO}})
  endif()
endfunction()

# Every test executable shares one precompiled header: GoogleTest and the standard
# headers the tests use, which each test file would parse again. The header is built
# once, by a small executable with the tests' own flags. No test uses GoogleMock, so
# it stays out: every test unit would load its declarations for nothing. The
# application's Qt tests take a second one with Qt Core in it (QT_PCH, app/CMakeLists.txt).
set(KELVOR_TEST_PCH_HEADERS
  <gtest/gtest.h>
  <algorithm> <array> <chrono> <cstdint> <cstring> <deque> <expected> <functional> <map>
  <memory> <optional> <set> <span> <string> <string_view> <tuple> <unordered_map>
  <unordered_set> <utility> <variant> <vector>)

# Tests compile as -fPIC, not -fPIE: Qt's targets ask for -fPIC and GCC refuses a
# precompiled header built with the other setting, so one header serves both.
set(_kelvor_pch_src ${PROJECT_BINARY_DIR}/kelvor-test-pch.cpp)
file(CONFIGURE OUTPUT ${_kelvor_pch_src} CONTENT "int main() { return 0; }\n")
add_executable(kelvor-test-pch ${_kelvor_pch_src})
target_link_libraries(kelvor-test-pch PRIVATE GTest::gtest)
target_compile_options(kelvor-test-pch PRIVATE -fPIC)
kelvor_test_code(kelvor-test-pch)  # as the tests that share it
target_precompile_headers(kelvor-test-pch PRIVATE ${KELVOR_TEST_PCH_HEADERS})

# Test files of one executable are compiled together in batches: each batch parses the
# engine headers once instead of once per file. A file that cannot share a batch (names
# in an unnamed namespace clash) sets SKIP_UNITY_BUILD_INCLUSION on itself.
set(KELVOR_UNITY_BATCH 8 CACHE STRING "Test files per unity batch (0 turns batching off)")

# kelvor_unity_library(target): a library's files compile in unity batches, so the
# headers they share (the engine's, Qt's) are read once a batch instead of once a file.
# File-local helpers must then not share a name with a neighbour's.
# Libraries take larger batches than tests: at -O2 each batch also instantiates and
# optimises again every template and inline function its files share (the user agent's
# event and state variants above all), which is most of a batch's time. The user agent's
# 58 files took 154 CPU-s as two batches against 245 as eight of eight files.
# kelvor_unity_library(target ONE_BATCH): all the library's files compile as one unit, for a
# library whose batches would each instantiate the same large templates again.
set(KELVOR_UNITY_LIBRARY_BATCH 32 CACHE STRING "Library files per unity batch")
function(kelvor_unity_library target)
  cmake_parse_arguments(U "ONE_BATCH" "" "" ${ARGN})
  if(KELVOR_UNITY_BATCH GREATER 0)
    set(_batch ${KELVOR_UNITY_LIBRARY_BATCH})
    if(U_ONE_BATCH)
      set(_batch 0)
    endif()
    set_target_properties(${target} PROPERTIES
      UNITY_BUILD ON UNITY_BUILD_MODE BATCH UNITY_BUILD_BATCH_SIZE ${_batch})
  endif()
endfunction()

# kelvor_unity_group(target group source...): these sources of target compile as one
# unity file. Once a target has groups, its sources in no group compile alone. For test
# executables gathering several modules, whose file-local names clash across modules.
function(kelvor_unity_group target group)
  if(KELVOR_UNITY_BATCH GREATER 0)
    set_target_properties(${target} PROPERTIES UNITY_BUILD_MODE GROUP)
    set_source_files_properties(${ARGN} PROPERTIES UNITY_GROUP ${group})
  endif()
endfunction()

# kelvor_add_test(NAME name SOURCES ... LIBS ... [LABELS ...] [NO_PCH] [QT_PCH] [ONE_BATCH])
# One GoogleTest executable; each test case becomes a CTest test.
function(kelvor_add_test)
  cmake_parse_arguments(T "NO_PCH;QT_PCH;ONE_BATCH" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  target_compile_definitions(${T_NAME} PRIVATE TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
  kelvor_speed_up_test_target(${T_NAME} ${ARGN})
  # Test discovery hands its properties on as one flat list, where a second label would
  # be read as a property name: a test carries its own label (interop, asan...) or "unit".
  set(_label unit)
  if(T_LABELS)
    list(GET T_LABELS 0 _label)
  endif()
  gtest_discover_tests(${T_NAME}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${_label} TIMEOUT 300)
endfunction()

# kelvor_speed_up_test_target(target [NO_PCH] [QT_PCH] [ONE_BATCH]): the shared precompiled
# header and unity batches, for test executables that are not made by kelvor_add_test (Qt tests).
# NO_PCH: no shared header (a test built with a sanitizer, which GCC would not load it into).
# QT_PCH: the application's Qt tests take talvane-test-pch instead (app/CMakeLists.txt): the
# same header with Qt Core's common classes in it. GoogleTest alone did not pay for a Qt test
# file, whose time goes to Qt's headers and its own code: loading the header (about 120 MB)
# cost as much system time as it saved. A unit that reads the engine's headers cannot take it:
# Qt's keyword macros (slots) would be defined before them.
# ONE_BATCH: all the target's files (but those that skip batching) compile as one unit.
# Where the headers a test file includes (Qt's, the engine's) cost more than its own code,
# every batch of eight reads them again: one batch of 9 to 27 files took a fifth to two
# fifths less CPU than batches of eight. A file whose file-local names clash with a neighbour's sets
# SKIP_UNITY_BUILD_INCLUSION, or the target splits into kelvor_unity_group()s instead.
function(kelvor_speed_up_test_target target)
  cmake_parse_arguments(S "NO_PCH;QT_PCH;ONE_BATCH" "" "" ${ARGN})
  target_compile_options(${target} PRIVATE -fPIC)
  kelvor_test_code(${target})
  if(S_QT_PCH AND NOT S_NO_PCH)
    target_precompile_headers(${target} REUSE_FROM talvane-test-pch)
    # Its moc outputs are included by their own sources, so the target's mocs_compilation.cpp
    # is mostly empty: loading the header (about 170 MB) would be all its time.
    set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/${target}_autogen/mocs_compilation.cpp
      PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  elseif(NOT S_NO_PCH)
    target_precompile_headers(${target} REUSE_FROM kelvor-test-pch)
  endif()
  if(KELVOR_UNITY_BATCH GREATER 0)
    set_target_properties(${target} PROPERTIES
      UNITY_BUILD ON UNITY_BUILD_MODE BATCH UNITY_BUILD_BATCH_SIZE ${KELVOR_UNITY_BATCH})
    if(S_ONE_BATCH)
      set_target_properties(${target} PROPERTIES UNITY_BUILD_BATCH_SIZE 0)
    endif()
  endif()
endfunction()

# kelvor_add_fuzz_target(NAME name SOURCES ... LIBS ... CORPUS dir)
# With KELVOR_FUZZ=ON (clang 16: clang 14 cannot compile libstdc++ 12's variant in this
# mode) this is a libFuzzer binary whose seed corpus CTest runs once. Otherwise the same
# LLVMFuzzerTestOneInput is linked with a small driver that replays every file of
# the seed corpus, and that replay is a CTest case, so CI exercises the harness.
function(kelvor_add_fuzz_target)
  cmake_parse_arguments(F "" "NAME;CORPUS" "SOURCES;LIBS" ${ARGN})
  if(KELVOR_FUZZ)
    add_executable(${F_NAME} ${F_SOURCES})
    # Undefined behaviour ends the run like a memory error does, rather than being
    # printed and passed over with exit status 0.
    target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
    target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
    # The seed corpus runs once under the sanitizers, as a CTest case of the fuzz build.
    add_test(NAME ${F_NAME}.replay COMMAND ${F_NAME} -runs=0 ${F_CORPUS})
    set_tests_properties(${F_NAME}.replay PROPERTIES LABELS "fuzz-replay" TIMEOUT 600
      ENVIRONMENT "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
  else()
    if(NOT TARGET kelvor-fuzz-replay)
      # One replay driver for every harness, compiled once.
      add_library(kelvor-fuzz-replay OBJECT ${PROJECT_SOURCE_DIR}/tools/fuzz/replay_main.cpp)
      kelvor_test_code(kelvor-fuzz-replay)
    endif()
    add_executable(${F_NAME} ${F_SOURCES} $<TARGET_OBJECTS:kelvor-fuzz-replay>)
    kelvor_test_code(${F_NAME})  # a replay is a test; the code it drives keeps its flags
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

# KELVOR_PEER_LANE: the launcher of a test that needs the peers fixture's registrar and
# answerers to itself (it binds users at Kamailio, calls bob or carol, reads their
# recordings). Such a test runs as ${KELVOR_PEER_LANE} $<TARGET_FILE:program> ...: under
# scripts/test it takes a free lane of the fixture's and runs in that lane's namespace,
# beside the others; a plain ctest starts no lanes and the tests take turns on the
# fixture's own peers (see engine/kelvor-core/tests/interop/peers/lane.sh). A test with
# KELVOR_PEER_LANES=0 in its ENVIRONMENT takes its turn on the fixture's own peers always.
set(KELVOR_PEER_LANE "${PROJECT_SOURCE_DIR}/engine/kelvor-core/tests/interop/peers/lane.sh")

# kelvor_add_peer_test(NAME name PROGRAM target FILTER gtest-filter [TIMEOUT seconds]): one
# GoogleTest case of an application interop program as its own CTest test on a peer lane,
# with the peers fixture, offscreen Qt, label interop and a skipped case reported as skipped.
function(kelvor_add_peer_test)
  cmake_parse_arguments(P "" "NAME;PROGRAM;FILTER;TIMEOUT" "" ${ARGN})
  if(NOT P_TIMEOUT)
    set(P_TIMEOUT 90)
  endif()
  add_test(NAME ${P_NAME} COMMAND ${KELVOR_PEER_LANE} $<TARGET_FILE:${P_PROGRAM}> --gtest_filter=${P_FILTER})
  set_tests_properties(${P_NAME}
                       PROPERTIES LABELS interop TIMEOUT ${P_TIMEOUT}
                       FIXTURES_REQUIRED kelvor_peers
                       ENVIRONMENT "KELVOR_PEERS_RUN=${PROJECT_BINARY_DIR}/engine/kelvor-core/tests/interop/peers-run;QT_QPA_PLATFORM=offscreen"
                       SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
endfunction()
