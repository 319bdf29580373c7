# The built-in completion clips: rendered at build time with espeak-ng through the hub's own audio
# toolkit into a generated source of `kh`. Nothing is downloaded.
add_executable(render-completion-clips
  ${CMAKE_SOURCE_DIR}/cmake/render_completion_clips.cpp
  ${CMAKE_SOURCE_DIR}/src/audio/toolkit.cpp
  ${CMAKE_SOURCE_DIR}/src/audio/compressed_audio.cpp
  ${CMAKE_SOURCE_DIR}/src/audio/clip_fitting.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/shared_library_linux.cpp)
target_include_directories(render-completion-clips PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(render-completion-clips PRIVATE fmt::fmt PkgConfig::AV ${CMAKE_DL_LIBS})

set(KH_CLIPS_CPP ${CMAKE_BINARY_DIR}/generated/completion_clips_data.cpp)
add_custom_command(
  OUTPUT ${KH_CLIPS_CPP}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND render-completion-clips ${KH_CLIPS_CPP}
  DEPENDS render-completion-clips
  COMMENT "Rendering the built-in completion clips with espeak-ng"
  VERBATIM)
target_sources(kh PRIVATE ${KH_CLIPS_CPP})
# Byte arrays only: the shared precompiled headers would just slow it down.
set_source_files_properties(${KH_CLIPS_CPP} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
