# The fuzz build, included when RELAY_FUZZ is on: every library is compiled with clang's coverage
# instrumentation for libFuzzer and with AddressSanitizer and UndefinedBehaviorSanitizer, and any
# undefined behaviour stops the run as a finding. The targets themselves live in fuzz/.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "RELAY_FUZZ needs clang (CC=clang CXX=clang++); this is ${CMAKE_CXX_COMPILER_ID}")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                    -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
# Builds every fuzz target (and only what they need).
add_custom_target(relay_fuzz_targets)

# relay_fuzz_target(name SOURCES ... DEPS ...)
#   The libFuzzer executable fuzz_<name>, linked with the libraries it fuzzes and the fuzz support.
#   Its seed inputs are the files of fuzz/corpus/<name>/, which must exist; `make fuzz` runs it from
#   them (fuzz/run reads the list of targets that this function keeps).
function(relay_fuzz_target name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(seeds ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
  if(NOT IS_DIRECTORY ${seeds})
    message(FATAL_ERROR "fuzz target ${name} has no seed folder ${seeds}")
  endif()
  add_executable(fuzz_${name} ${ARG_SOURCES})
  target_include_directories(fuzz_${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(fuzz_${name} PRIVATE ${ARG_DEPS} relay_fuzz_support relay_warnings)
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(relay_fuzz_targets fuzz_${name})
  set_property(GLOBAL APPEND PROPERTY RELAY_FUZZ_TARGETS
               "${name}\t$<TARGET_FILE:fuzz_${name}>\t${seeds}")
endfunction()
