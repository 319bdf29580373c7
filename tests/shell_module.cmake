# The shell tests open the window through the module and start the hub program itself.
if(TARGET test_shell)
  add_dependencies(test_shell kalvory-shell kalvory-hub)
endif()
