# Builds the fuzz targets with clang and libFuzzer (a project of its own in
# this folder) and runs each for a bounded time as a test, starting from the
# corpus kept in corpus/<target> (and the dictionary <target>.dict beside
# the targets, when there is one). Without clang and libFuzzer the tests are
# reported as skipped.
set(ZX_FUZZ_SECONDS 20 CACHE STRING "Seconds each fuzz test runs")
set(ZX_FUZZ_TARGETS vmx_parser_fuzz vmsn_reader_fuzz vmx_memory_fuzz xml_decoder_fuzz snap_metadata_reader_fuzz
    vm_network_text_fuzz)
set(ZX_FUZZ_BINARY_DIR ${CMAKE_BINARY_DIR}/fuzz)

find_program(ZX_CLANGXX NAMES clang++ clang++-14)
set(ZX_FUZZ_OK OFF)
if(ZX_CLANGXX)
  # libFuzzer comes with clang's runtime package; try it once.
  file(WRITE ${ZX_FUZZ_BINARY_DIR}/probe/probe.cpp
       "#include <cstddef>\n#include <cstdint>\nextern \"C\" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }\n")
  execute_process(COMMAND ${ZX_CLANGXX} -fsanitize=fuzzer,address ${ZX_FUZZ_BINARY_DIR}/probe/probe.cpp
                          -o ${ZX_FUZZ_BINARY_DIR}/probe/probe
                  RESULT_VARIABLE zx_fuzz_probe OUTPUT_QUIET ERROR_QUIET)
  if(zx_fuzz_probe EQUAL 0)
    set(ZX_FUZZ_OK ON)
  endif()
endif()

if(ZX_FUZZ_OK)
  include(ExternalProject)
  ExternalProject_Add(zx_fuzz_targets
    SOURCE_DIR ${CMAKE_SOURCE_DIR}/tests/fuzz
    BINARY_DIR ${ZX_FUZZ_BINARY_DIR}/build
    CMAKE_ARGS -DCMAKE_CXX_COMPILER=${ZX_CLANGXX} -DCMAKE_BUILD_TYPE=Debug -DZX_SOURCE_DIR=${CMAKE_SOURCE_DIR}
    CMAKE_GENERATOR ${CMAKE_GENERATOR}
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    USES_TERMINAL_BUILD OFF)
  foreach(t ${ZX_FUZZ_TARGETS})
    add_test(NAME fuzz_${t}
             COMMAND bash ${CMAKE_SOURCE_DIR}/tests/fuzz/run-fuzz.sh ${ZX_FUZZ_BINARY_DIR}/build/${t}
                     ${ZX_FUZZ_SECONDS} ${ZX_FUZZ_BINARY_DIR}/work/${t} ${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/${t}
                     ${CMAKE_SOURCE_DIR}/tests/fuzz/${t}.dict)
  endforeach()
else()
  message(STATUS "clang++ with libFuzzer not found: the fuzz tests will be skipped")
  foreach(t ${ZX_FUZZ_TARGETS})
    add_test(NAME fuzz_${t} COMMAND ${CMAKE_COMMAND} -E echo "fuzz test skipped: clang++ with libFuzzer not found")
    set_tests_properties(fuzz_${t} PROPERTIES SKIP_REGULAR_EXPRESSION "fuzz test skipped")
  endforeach()
endif()
