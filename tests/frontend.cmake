# The front end's own tests (vitest) and the end-to-end run in Chromium, as CTest tests so that
# `make test` runs them.
find_program(KH_NODE node)
if(KH_NODE AND KH_NPM AND EXISTS ${CMAKE_SOURCE_DIR}/frontend/package.json AND KH_BUILD_FRONTEND)
  # Vitest in a few cases of similar weight, so that no one case holds the whole front end: one per
  # group of folders of src/ named here, and a last case for every other test file, so a new folder
  # is never left out. Two workers each: CTest runs the cases beside each other and beside the rest.
  # A case takes well under half a minute on a quiet machine, most of it Vitest's own start and the modules' import;
  # under a load of five times the cores they took under two minutes side by side, within the limit.
  set(_vitest_groups views panels shell audio+encoders)
  set(_vitest_rest)
  set(_vitest_names)
  foreach(group IN LISTS _vitest_groups)
    set(filters)
    string(REPLACE "+" ";" folders ${group})
    foreach(folder IN LISTS folders)
      list(APPEND filters src/${folder}/)
      list(APPEND _vitest_rest --exclude src/${folder}/**)
    endforeach()
    string(JOIN _ name frontend_unit ${folders})
    add_test(NAME ${name}
      COMMAND ${KH_NPM} --prefix ${CMAKE_SOURCE_DIR}/frontend exec -- vitest run --root ${CMAKE_SOURCE_DIR}/frontend
              --maxWorkers=2 ${filters})
    list(APPEND _vitest_names ${name})
  endforeach()
  add_test(NAME frontend_unit_rest
    COMMAND ${KH_NPM} --prefix ${CMAKE_SOURCE_DIR}/frontend exec -- vitest run --root ${CMAKE_SOURCE_DIR}/frontend
            --maxWorkers=2 ${_vitest_rest})
  # The encoders' tests compare against the back end's picture code through this program.
  set_tests_properties(${_vitest_names} frontend_unit_rest PROPERTIES TIMEOUT 300 LABELS frontend
    ENVIRONMENT "KH_PACKBITS_TOOL=$<TARGET_FILE:packbits>")

  add_test(NAME e2e_browser
    COMMAND ${KH_NODE} ${CMAKE_SOURCE_DIR}/tests/e2e/ui.e2e.mjs $<TARGET_FILE:kalvory-hub> $<TARGET_FILE:hub-harness>
            $<TARGET_FILE:clock-sim>)
  set_tests_properties(e2e_browser PROPERTIES TIMEOUT 300
    ENVIRONMENT "KH_FRONTEND_DIR=${CMAKE_SOURCE_DIR}/frontend")

  add_test(NAME e2e_shell
    COMMAND ${KH_NODE} ${CMAKE_SOURCE_DIR}/tests/e2e/shell.e2e.mjs $<TARGET_FILE:kalvory-hub> $<TARGET_FILE:hub-harness>)
  set_tests_properties(e2e_shell PROPERTIES TIMEOUT 300
    ENVIRONMENT "KH_FRONTEND_DIR=${CMAKE_SOURCE_DIR}/frontend")

  add_test(NAME e2e_home
    COMMAND ${KH_NODE} ${CMAKE_SOURCE_DIR}/tests/e2e/home.e2e.mjs $<TARGET_FILE:kalvory-hub> $<TARGET_FILE:clock-sim>)
  set_tests_properties(e2e_home PROPERTIES TIMEOUT 300
    ENVIRONMENT "KH_FRONTEND_DIR=${CMAKE_SOURCE_DIR}/frontend")

  add_test(NAME e2e_voice
    COMMAND ${KH_NODE} ${CMAKE_SOURCE_DIR}/tests/e2e/voice.e2e.mjs $<TARGET_FILE:kalvory-hub>)
  set_tests_properties(e2e_voice PROPERTIES TIMEOUT 300
    ENVIRONMENT "KH_FRONTEND_DIR=${CMAKE_SOURCE_DIR}/frontend")

  add_test(NAME e2e_clock_voice
    COMMAND ${KH_NODE} ${CMAKE_SOURCE_DIR}/tests/e2e/clock_voice.e2e.mjs $<TARGET_FILE:kalvory-hub> $<TARGET_FILE:clock-sim>)
  set_tests_properties(e2e_clock_voice PROPERTIES TIMEOUT 300
    ENVIRONMENT "KH_FRONTEND_DIR=${CMAKE_SOURCE_DIR}/frontend")

  # The pass over every view (signed out, then signed in), one run per language and theme, so that
  # each stays well within the limit on a busy machine; the English checks of single parts, the top
  # bar's focus and the USB access notice (each in every language) run apart.
  set(_layout_runs)
  foreach(language_run en:e2e_layout zh-CN:e2e_layout_chinese zh-TW:e2e_layout_traditional_chinese)
    string(REPLACE ":" ";" language_run ${language_run})
    list(GET language_run 0 language)
    list(GET language_run 1 name)
    foreach(theme light dark)
      add_test(NAME ${name}_${theme}
        COMMAND ${KH_NODE} ${CMAKE_SOURCE_DIR}/tests/e2e/layout.e2e.mjs $<TARGET_FILE:kalvory-hub> $<TARGET_FILE:clock-sim>
                ${language} --checks=views --themes=${theme})
      list(APPEND _layout_runs ${name}_${theme})
    endforeach()
  endforeach()
  foreach(checks details focus usb-access)
    string(REPLACE "-" "_" name e2e_layout_${checks})
    set(languages en,zh-CN,zh-TW)
    if(checks STREQUAL "details")
      set(languages en)
    endif()
    add_test(NAME ${name}
      COMMAND ${KH_NODE} ${CMAKE_SOURCE_DIR}/tests/e2e/layout.e2e.mjs $<TARGET_FILE:kalvory-hub> $<TARGET_FILE:clock-sim>
              ${languages} --checks=${checks})
    list(APPEND _layout_runs ${name})
  endforeach()
  set_tests_properties(${_layout_runs} PROPERTIES TIMEOUT 300 ENVIRONMENT "KH_FRONTEND_DIR=${CMAKE_SOURCE_DIR}/frontend")

  add_test(NAME e2e_views
    COMMAND ${KH_NODE} ${CMAKE_SOURCE_DIR}/tests/e2e/views.e2e.mjs $<TARGET_FILE:kalvory-hub> $<TARGET_FILE:clock-sim>
            $<TARGET_FILE:packbits>)
  set_tests_properties(e2e_views PROPERTIES TIMEOUT 300
    ENVIRONMENT "KH_FRONTEND_DIR=${CMAKE_SOURCE_DIR}/frontend")

  add_test(NAME e2e_settings
    COMMAND ${KH_NODE} ${CMAKE_SOURCE_DIR}/tests/e2e/settings.e2e.mjs $<TARGET_FILE:kalvory-hub> $<TARGET_FILE:clock-sim>)
  set_tests_properties(e2e_settings PROPERTIES TIMEOUT 300
    ENVIRONMENT "KH_FRONTEND_DIR=${CMAKE_SOURCE_DIR}/frontend")

  add_test(NAME e2e_cloud
    COMMAND ${KH_NODE} ${CMAKE_SOURCE_DIR}/tests/e2e/cloud.e2e.mjs $<TARGET_FILE:kalvory-hub> $<TARGET_FILE:clock-sim>
            $<TARGET_FILE:cloud-sim>)
  set_tests_properties(e2e_cloud PROPERTIES TIMEOUT 300
    ENVIRONMENT "KH_FRONTEND_DIR=${CMAKE_SOURCE_DIR}/frontend")

  add_test(NAME e2e_clock_tools
    COMMAND ${KH_NODE} ${CMAKE_SOURCE_DIR}/tests/e2e/clock_tools.e2e.mjs $<TARGET_FILE:kalvory-hub>
            $<TARGET_FILE:hub-harness> $<TARGET_FILE:clock-sim>)
  set_tests_properties(e2e_clock_tools PROPERTIES TIMEOUT 300
    ENVIRONMENT "KH_FRONTEND_DIR=${CMAKE_SOURCE_DIR}/frontend")

  add_test(NAME e2e_studio
    COMMAND ${KH_NODE} ${CMAKE_SOURCE_DIR}/tests/e2e/studio.e2e.mjs $<TARGET_FILE:kalvory-hub> $<TARGET_FILE:cloud-sim>)
  set_tests_properties(e2e_studio PROPERTIES TIMEOUT 300
    ENVIRONMENT "KH_FRONTEND_DIR=${CMAKE_SOURCE_DIR}/frontend")

  add_test(NAME e2e_brains
    COMMAND ${KH_NODE} ${CMAKE_SOURCE_DIR}/tests/e2e/brains.e2e.mjs $<TARGET_FILE:kalvory-hub>)
  set_tests_properties(e2e_brains PROPERTIES TIMEOUT 300
    ENVIRONMENT "KH_FRONTEND_DIR=${CMAKE_SOURCE_DIR}/frontend")

  add_test(NAME e2e_copilot
    COMMAND ${KH_NODE} ${CMAKE_SOURCE_DIR}/tests/e2e/copilot.e2e.mjs $<TARGET_FILE:kalvory-hub>
            $<TARGET_FILE:hub-harness> $<TARGET_FILE:clock-sim> $<TARGET_FILE:packbits> $<TARGET_FILE:cloud-sim>)
  set_tests_properties(e2e_copilot PROPERTIES TIMEOUT 300
    ENVIRONMENT "KH_FRONTEND_DIR=${CMAKE_SOURCE_DIR}/frontend")
endif()
