# The folders of src/ include each other in one direction only, and nothing below app/ includes it.
find_program(KH_PYTHON3 python3)
if(KH_PYTHON3)
  add_test(NAME include_graph COMMAND ${KH_PYTHON3} ${CMAKE_SOURCE_DIR}/scripts/include-graph ${CMAKE_SOURCE_DIR}/src)
endif()
# JSON text is written only through the lenient writer of core/json_record.cpp.
if(KH_PYTHON3)
  add_test(NAME json_writers COMMAND ${KH_PYTHON3} ${CMAKE_SOURCE_DIR}/scripts/json-writers ${CMAKE_SOURCE_DIR}/src)
endif()
