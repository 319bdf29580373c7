# libFuzzer targets for the parsers of outside input (tests/fuzz/*_fuzz.cpp). Each target compiles
# what it fuzzes itself, with clang++ and the fuzzer, address and undefined-behaviour sanitizers, and
# CTest runs it for a short, bounded time from its seed corpus (tests/fuzz/corpus/<target>/, when
# there is one). Without clang or its fuzzer runtime the targets are skipped.
find_program(KH_CLANGXX NAMES clang++ clang++-14)
if(NOT KH_CLANGXX)
  message(STATUS "fuzz targets skipped: clang++ not found")
  return()
endif()

set(_probe_dir ${CMAKE_BINARY_DIR}/fuzz-probe)
file(MAKE_DIRECTORY ${_probe_dir})
file(WRITE ${_probe_dir}/probe.cpp
  "#include <cstdint>\n#include <cstddef>\nextern \"C\" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }\n")
execute_process(COMMAND ${KH_CLANGXX} -fsanitize=fuzzer,address,undefined probe.cpp -o probe
  WORKING_DIRECTORY ${_probe_dir} RESULT_VARIABLE _probe_result OUTPUT_QUIET ERROR_QUIET)
if(NOT _probe_result EQUAL 0)
  message(STATUS "fuzz targets skipped: clang's fuzzer runtime is missing")
  return()
endif()

set(KH_FUZZ_SECONDS 10 CACHE STRING "How long CTest runs each fuzz target")

# The files of src/ a target links besides its own, and the libraries they use (as -l names). A
# target not named here is built from its own file alone, with zlib. When a listed file comes to
# call into another one, the link names the missing function: add the file that defines it.
set(_fuzz_hil_lines_fuzz_sources
  link/hil_protocol.cpp link/usb_serial.cpp link/base64.cpp core/json_limits.cpp core/json_record.cpp core/text.cpp
  core/paths.cpp platform/serial_port.cpp platform/runtime_dir_linux.cpp platform/process_folder_linux.cpp)
set(_fuzz_hil_lines_fuzz_libs fmt)
set(_fuzz_mdns_reply_fuzz_sources
  link/mdns.cpp link/clock_http.cpp net/http_client.cpp net/proxy_choice.cpp net/curl_owner_check.cpp net/curl_library.cpp
  platform/shared_library_linux.cpp
  platform/peer_owner_linux.cpp core/json_limits.cpp core/json_record.cpp core/text.cpp core/paths.cpp
  platform/serial_port.cpp platform/runtime_dir_linux.cpp platform/process_folder_linux.cpp)
set(_fuzz_mdns_reply_fuzz_libs fmt curl boost_url dl)
set(_fuzz_lan_envelope_fuzz_sources
  link/clock_lan_channel.cpp link/clock_lan_key.cpp link/base64.cpp link/mdns.cpp
  link/clock_http.cpp net/http_client.cpp net/proxy_choice.cpp net/curl_owner_check.cpp net/curl_library.cpp
  platform/shared_library_linux.cpp
  platform/peer_owner_linux.cpp net/service_owner.cpp core/clock_identity.cpp core/json_limits.cpp core/json_record.cpp core/text.cpp core/paths.cpp
  platform/serial_port.cpp platform/runtime_dir_linux.cpp platform/process_folder_linux.cpp)
# Files only linked, never fuzzed, that are slow to compile (Beast, Asio): the target takes the
# objects the `kh` library already built for them instead of compiling them again.
set(_fuzz_lan_envelope_fuzz_from_kh link/clock_lan_ws.cpp net/asio_beast.cpp)
set(_fuzz_lan_envelope_fuzz_libs fmt curl boost_url ssl crypto dl)
set(_fuzz_json_record_fuzz_sources
  core/json_record.cpp core/json_limits.cpp core/settings.cpp core/cli_discovery.cpp core/cli_discovery_here.cpp core/language.cpp core/text.cpp core/paths.cpp
  platform/locale_linux.cpp state/device_config.cpp)
set(_fuzz_json_record_fuzz_libs fmt)
set(_fuzz_audio_fuzz_sources audio/toolkit.cpp audio/compressed_audio.cpp platform/shared_library_linux.cpp)
set(_fuzz_audio_fuzz_libs fmt avformat avcodec avutil dl)
set(_fuzz_hook_event_fuzz_sources copilot/hook_event.cpp core/json_limits.cpp)
set(_fuzz_klvy_stream_fuzz_sources recorder/klvy.cpp)
# The screen decoders compile their sources in (see the file); the Base64 decoder's reasons need fmt.
set(_fuzz_screen_image_fuzz_libs fmt)
set(_fuzz_lan_request_fuzz_sources lan_realtime/lan_http.cpp link/base64.cpp core/text.cpp)
set(_fuzz_lan_request_fuzz_libs fmt crypto)
set(_fuzz_lan_message_fuzz_sources lan_realtime/lan_message.cpp core/json_limits.cpp core/text.cpp)
set(_fuzz_lan_message_fuzz_libs fmt)
set(_fuzz_sign_in_callback_fuzz_sources cloud/callback_request.cpp core/text.cpp)
set(_fuzz_web_url_fuzz_sources recorder/web_url.cpp core/text.cpp platform/shared_library_linux.cpp)
set(_fuzz_web_url_fuzz_libs dl)

set(_fuzz_flags -std=c++20 -gline-tables-only -O1 -pthread -fsanitize=fuzzer-no-link,address,undefined
  -fno-sanitize-recover=undefined -DBOOST_ASIO_NO_DEPRECATED -DBOOST_ASIO_SEPARATE_COMPILATION
  -DBOOST_BEAST_SEPARATE_COMPILATION -fdebug-prefix-map=${CMAKE_SOURCE_DIR}=. -I${CMAKE_SOURCE_DIR}/src
  -I${CMAKE_BINARY_DIR}/generated)
set(_fuzz_launcher ${KH_CCACHE_LAUNCHER})
set(_fuzz_dir ${CMAKE_BINARY_DIR}/fuzz)

# One object per source file, shared by every target that lists it.
set(_fuzz_objects_made)
function(_kh_fuzz_object source object_var)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${source})
  set(object ${_fuzz_dir}/obj/${rel}.o)
  if(NOT object IN_LIST _fuzz_objects_made)
    get_filename_component(object_dir ${object} DIRECTORY)
    add_custom_command(OUTPUT ${object}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${object_dir}
      COMMAND ${_fuzz_launcher} ${KH_CLANGXX} ${_fuzz_flags} -MD -MF ${object}.d -c ${source} -o ${object}
      DEPFILE ${object}.d
      DEPENDS ${source}
      COMMENT "fuzz object ${rel}")
    set(_fuzz_objects_made ${_fuzz_objects_made} ${object} PARENT_SCOPE)
  endif()
  set(${object_var} ${object} PARENT_SCOPE)
endfunction()

file(GLOB _fuzz_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*_fuzz.cpp)
set(_fuzz_names)
foreach(source ${_fuzz_sources})
  get_filename_component(name ${source} NAME_WE)
  set(out ${_fuzz_dir}/${name})
  _kh_fuzz_object(${source} own_object)
  set(objects ${own_object})
  foreach(needed ${_fuzz_${name}_sources})
    _kh_fuzz_object(${CMAKE_SOURCE_DIR}/src/${needed} object)
    list(APPEND objects ${object})
  endforeach()
  foreach(needed ${_fuzz_${name}_from_kh})
    string(REPLACE "." "\\." pattern "/src/${needed}.o")
    list(APPEND objects "$<FILTER:$<TARGET_OBJECTS:kh>,INCLUDE,${pattern}$>")
  endforeach()
  set(libs -lz)
  foreach(lib ${_fuzz_${name}_libs})
    list(APPEND libs -l${lib})
  endforeach()
  add_custom_command(OUTPUT ${out}
    COMMAND ${KH_CLANGXX} -fsanitize=fuzzer,address,undefined -pthread ${objects} ${libs} -o ${out}
    DEPENDS ${objects}
    COMMAND_EXPAND_LISTS
    COMMENT "fuzz target ${name}")
  add_custom_target(${name} ALL DEPENDS ${out})
  if(_fuzz_${name}_from_kh)
    add_dependencies(${name} kh)
  endif()
  list(APPEND _fuzz_names ${name})

  set(run ${out} -max_total_time=${KH_FUZZ_SECONDS} -rss_limit_mb=2048 -print_final_stats=1)
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${name})
  if(IS_DIRECTORY ${corpus})
    # What the run finds goes to a folder of the build; the seeds in the source tree stay as they are.
    set(found ${_fuzz_dir}/corpus/${name})
    file(MAKE_DIRECTORY ${found})
    list(APPEND run ${found} ${corpus})
  endif()
  add_test(NAME ${name} COMMAND ${run})
  set_tests_properties(${name} PROPERTIES TIMEOUT 120 LABELS fuzz)
endforeach()

# The object commands belong to one target of their own, so that two fuzz targets that share an
# object never compile it at the same time.
add_custom_target(fuzz_objects DEPENDS ${_fuzz_objects_made})
foreach(name ${_fuzz_names})
  add_dependencies(${name} fuzz_objects)
endforeach()
