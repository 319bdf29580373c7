# The web front end: built with npm inside the CMake build, then every file of its build is
# gzip-compressed into a generated source of `kh` and served from memory.
add_executable(embed-assets ${CMAKE_SOURCE_DIR}/cmake/embed_assets.cpp)
target_link_libraries(embed-assets PRIVATE ZLIB::ZLIB)

set(KH_FRONTEND_DIR ${CMAKE_SOURCE_DIR}/frontend)
set(KH_ASSETS_CPP ${CMAKE_BINARY_DIR}/generated/embedded_assets.cpp)
find_program(KH_NPM npm)

if(KH_BUILD_FRONTEND AND KH_NPM AND EXISTS ${KH_FRONTEND_DIR}/package.json)
  set(KH_FRONTEND_DIST ${CMAKE_BINARY_DIR}/frontend-dist)
  file(GLOB_RECURSE KH_FRONTEND_INPUTS CONFIGURE_DEPENDS
    ${KH_FRONTEND_DIR}/src/* ${KH_FRONTEND_DIR}/public/*)
  list(APPEND KH_FRONTEND_INPUTS
    ${KH_FRONTEND_DIR}/index.html ${KH_FRONTEND_DIR}/package.json ${KH_FRONTEND_DIR}/package-lock.json
    ${KH_FRONTEND_DIR}/vite.config.ts ${KH_FRONTEND_DIR}/tsconfig.json)
  add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/frontend.stamp
    COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/build-frontend ${KH_FRONTEND_DIR} ${KH_FRONTEND_DIST}
    COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/frontend.stamp
    DEPENDS ${KH_FRONTEND_INPUTS} ${CMAKE_SOURCE_DIR}/scripts/build-frontend
    COMMENT "Building the web front end"
    VERBATIM)
  set(KH_ASSET_DIR ${KH_FRONTEND_DIST})
  set(KH_ASSET_DEPENDS ${CMAKE_BINARY_DIR}/frontend.stamp)
else()
  message(STATUS "Front end not built (KH_BUILD_FRONTEND=${KH_BUILD_FRONTEND}, npm: ${KH_NPM}); embedding a placeholder page")
  set(KH_ASSET_DIR ${CMAKE_SOURCE_DIR}/cmake/fallback-ui)
  set(KH_ASSET_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/fallback-ui/index.html)
endif()

add_custom_command(
  OUTPUT ${KH_ASSETS_CPP}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND embed-assets ${KH_ASSETS_CPP} ${KH_ASSET_DIR}
  DEPENDS embed-assets ${KH_ASSET_DEPENDS}
  COMMENT "Embedding the web front end"
  VERBATIM)
target_sources(kh PRIVATE ${KH_ASSETS_CPP})
# Byte arrays only: the shared precompiled headers would just slow it down.
set_source_files_properties(${KH_ASSETS_CPP} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
