# libFuzzer targets for the parsers of outside input (tests/fuzz/*_fuzz.cpp). Each target compiles
# the sources it needs itself, with clang++ -fsanitize=fuzzer, and CTest runs it for a short,
# bounded time. Without clang or its fuzzer runtime the targets are skipped.
find_program(KH_CLANGXX NAMES clang++ clang++-14)
if(NOT KH_CLANGXX)
  message(STATUS "fuzz targets skipped: clang++ not found")
  return()
endif()

set(_probe_dir ${CMAKE_BINARY_DIR}/fuzz-probe)
file(MAKE_DIRECTORY ${_probe_dir})
file(WRITE ${_probe_dir}/probe.cpp
  "#include <cstdint>\n#include <cstddef>\nextern \"C\" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }\n")
execute_process(COMMAND ${KH_CLANGXX} -fsanitize=fuzzer,address probe.cpp -o probe
  WORKING_DIRECTORY ${_probe_dir} RESULT_VARIABLE _probe_result OUTPUT_QUIET ERROR_QUIET)
if(NOT _probe_result EQUAL 0)
  message(STATUS "fuzz targets skipped: clang's fuzzer runtime is missing")
  return()
endif()

set(KH_FUZZ_SECONDS 10 CACHE STRING "How long CTest runs each fuzz target")
file(GLOB _fuzz_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*_fuzz.cpp)
foreach(source ${_fuzz_sources})
  get_filename_component(name ${source} NAME_WE)
  set(out ${CMAKE_BINARY_DIR}/fuzz/${name})
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/fuzz
    COMMAND ${KH_CLANGXX} -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
            -I${CMAKE_SOURCE_DIR}/src -MD -MF ${out}.d ${source} -lz -o ${out}
    DEPFILE ${out}.d
    DEPENDS ${source}
    COMMENT "fuzz target ${name}")
  add_custom_target(${name} ALL DEPENDS ${out})
  add_test(NAME ${name} COMMAND ${out} -max_total_time=${KH_FUZZ_SECONDS} -rss_limit_mb=2048 -print_final_stats=1)
  set_tests_properties(${name} PROPERTIES TIMEOUT 120 LABELS fuzz)
endforeach()
