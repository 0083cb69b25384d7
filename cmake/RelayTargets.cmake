# relay_library(name SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
#   A static library whose headers are included from the repository root.
function(relay_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE relay_warnings ${ARG_PRIVATE_DEPS})
endfunction()

# relay_tests(name SOURCES ... [DEPS ...])
#   One test executable per folder, linked with GoogleTest and GoogleMock. Tests are listed when ctest
#   runs (never at build time), and each gets a time limit so that a hang fails the run.
set(RELAY_TEST_TIMEOUT 300 CACHE STRING "Seconds one test may run")
function(relay_tests name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} relay_warnings GTest::gmock GTest::gtest_main
                        Threads::Threads)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT ${RELAY_TEST_TIMEOUT})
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
