# relay_library(name SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
#   A static library whose headers are included from the repository root.
function(relay_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE relay_warnings ${ARG_PRIVATE_DEPS})
endfunction()

# relay_tests(name SOURCES ... [DEPS ...])
#   One test executable per folder, linked with GoogleTest, GoogleMock and the test library
#   (tests/fakes), whose main gives each process a throwaway state root. Tests are listed when
#   ctest runs (never at build time), and each gets a time limit so that a hang fails the run.
#   Besides one process per test, ctest runs the whole binary once more as one process in a shuffled
#   order ("<name>.Shuffled", label "shuffled"), so a test that leans on another's leftovers fails.
#   The fuzz build (RELAY_FUZZ) neither builds nor registers them.
set(RELAY_TEST_TIMEOUT 300 CACHE STRING "Seconds one test may run")
set(RELAY_SHUFFLED_TIMEOUT 900 CACHE STRING "Seconds one shuffled pass of a test binary may run")
function(relay_tests name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} relay_test_fakes relay_test_main
                        relay_warnings GTest::gmock GTest::gtest Threads::Threads)
  # Test code is most of what the build compiles: its debug information is line tables only (a
  # failure still names its file and line; the code under test keeps -g).
  target_compile_options(${name} PRIVATE "$<$<CONFIG:RelWithDebInfo>:-g1>")
  if(RELAY_FUZZ)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
    return()
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT ${RELAY_TEST_TIMEOUT})
  add_test(NAME ${name}.Shuffled COMMAND ${name} --gtest_shuffle)
  set_tests_properties(${name}.Shuffled PROPERTIES TIMEOUT ${RELAY_SHUFFLED_TIMEOUT}
                       LABELS shuffled)
endfunction()

# relay_bench(name SOURCES ... [DEPS ...])
#   One load driver over Google Benchmark, built only by `make bench` (the relay_bench target),
#   never by `make build` or `make test`. `make bench` runs every driver built into bench/.
function(relay_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} relay_warnings benchmark::benchmark_main
                        Threads::Threads)
  add_dependencies(relay_bench ${name})
endfunction()
