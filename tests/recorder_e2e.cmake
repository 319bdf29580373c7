# End to end in Chromium: the workshop view and the recorder and notes panel against clock-sim.
if(KH_NODE AND KH_NPM AND EXISTS ${CMAKE_SOURCE_DIR}/frontend/package.json AND KH_BUILD_FRONTEND)
  add_test(NAME e2e_recorder
    COMMAND ${KH_NODE} ${CMAKE_SOURCE_DIR}/tests/e2e/recorder.e2e.mjs $<TARGET_FILE:kalvory-hub> $<TARGET_FILE:clock-sim>)
  set_tests_properties(e2e_recorder PROPERTIES TIMEOUT 300
    ENVIRONMENT "KH_FRONTEND_DIR=${CMAKE_SOURCE_DIR}/frontend")
endif()
