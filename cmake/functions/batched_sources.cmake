# Batched compiles: the files of one folder compile a few at a time, each batch one translation
# unit that includes them. The headers every file shares (JSON, fmt, the records, std::function)
# are then parsed, and their templates generated and optimised, once per batch instead of once per
# file, which was most of a clean build's time.
#
# A batch file names its sources relative to an include folder of the target, so that two clones
# of the project write identical batches and ccache serves the second from the first.
#
# A file compiles alone when it could change the files after it in a batch: it defines or undoes a
# macro, brings in a namespace other than one of std's, or includes X11 (whose macros Status, None,
# Bool... would leak). Files with compile properties of their own (definitions, no precompiled
# header) also compile alone, and so does a file whose object another target links
# (KH_COMPILE_ALONE). KH_BATCH_SIZE=1 compiles every file alone, as a check that each one
# includes what it uses.
set(KH_BATCH_SIZE 8 CACHE STRING "How many files of one folder compile together (1: each alone)")

function(_kh_compiles_alone source result_var)
  get_source_file_property(defs ${source} COMPILE_DEFINITIONS)
  get_source_file_property(skip_pch ${source} SKIP_PRECOMPILE_HEADERS)
  get_source_file_property(asked ${source} KH_COMPILE_ALONE)
  file(STRINGS ${source} leaks REGEX "^(#define |#undef |using namespace |#include <X11/)")
  list(FILTER leaks EXCLUDE REGEX "^using namespace std(::|;)")
  if(defs OR skip_pch OR asked OR leaks)
    set(${result_var} TRUE PARENT_SCOPE)
  else()
    set(${result_var} FALSE PARENT_SCOPE)
  endif()
endfunction()

# kh_add_batched_sources(<target> <include folder> <source>...): adds the sources to the target,
# batched by folder. Call it after any set_source_files_properties on those sources.
function(kh_add_batched_sources target base)
  set(sources ${ARGN})
  list(SORT sources)
  if(KH_BATCH_SIZE LESS_EQUAL 1)
    target_sources(${target} PRIVATE ${sources})
    return()
  endif()
  set(batch_dir ${CMAKE_CURRENT_BINARY_DIR}/batches/${target})
  set(wanted_batches)
  set(folder_of_batch "")
  set(batch_lines "")
  set(batch_count 0)
  # Writes the open batch (when it holds any file) and starts a new one.
  macro(_kh_close_batch)
    if(batch_count GREATER 0)
      # Numbered per folder: a folder's files can come in two runs (app/, app/shell/,
      # app/ again), and the second run must not overwrite the first one's batches.
      string(REPLACE "/" "_" batch_name "${folder_of_batch}")
      if(NOT DEFINED batch_index_${batch_name})
        set(batch_index_${batch_name} 0)
      endif()
      set(batch_file ${batch_dir}/${batch_name}_${batch_index_${batch_name}}.cpp)
      file(CONFIGURE OUTPUT ${batch_file} CONTENT "// Generated: compiles these files as one unit.\n${batch_lines}" @ONLY)
      list(APPEND wanted_batches ${batch_file})
      math(EXPR batch_index_${batch_name} "${batch_index_${batch_name}} + 1")
    endif()
    set(batch_lines "")
    set(batch_count 0)
  endmacro()
  foreach(source ${sources})
    _kh_compiles_alone(${source} alone)
    if(alone)
      target_sources(${target} PRIVATE ${source})
      continue()
    endif()
    file(RELATIVE_PATH rel ${base} ${source})
    get_filename_component(folder ${rel} DIRECTORY)
    if(NOT folder STREQUAL folder_of_batch OR batch_count EQUAL KH_BATCH_SIZE)
      _kh_close_batch()
      set(folder_of_batch ${folder})
    endif()
    string(APPEND batch_lines "#include \"${rel}\"\n")
    math(EXPR batch_count "${batch_count} + 1")
  endforeach()
  _kh_close_batch()
  # The batched files are not sources of the target themselves (a source property would reach
  # every other target that compiles them); the compiler's include tracking makes each batch
  # depend on its files.
  target_sources(${target} PRIVATE ${wanted_batches})
  # Batches left from an earlier configure (a file moved or removed) are deleted.
  file(GLOB old_batches ${batch_dir}/*.cpp)
  foreach(old ${old_batches})
    if(NOT old IN_LIST wanted_batches)
      file(REMOVE ${old})
    endif()
  endforeach()
endfunction()
