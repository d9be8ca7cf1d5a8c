# NODE_EXECUTABLE, the Node.js that runs the web tests: the one
# scripts/install-deps puts in NODE20_BIN where the machine's own is too old,
# else the machine's.
macro(ravlin_find_test_node node20_bin)
  find_program(NODE_EXECUTABLE node PATHS ${node20_bin} NO_DEFAULT_PATH)
  if(NOT NODE_EXECUTABLE)
    find_program(NODE_EXECUTABLE node)
  endif()
  if(NOT NODE_EXECUTABLE)
    set(NODE_EXECUTABLE node)  # the tests then fail, saying what is missing
  endif()
endmacro()
