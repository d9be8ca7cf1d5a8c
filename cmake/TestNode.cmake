# NODE_EXECUTABLE, the Node.js that runs the web tests: the one
# scripts/install-deps puts in NODE20_BIN where the machine's own is too old,
# else the machine's.
macro(ravlin_find_test_node node20_bin)
  # Looked for on every configure rather than kept in the cache: a build
  # directory configured before install-deps put it there (every one made
  # before it did so) would otherwise keep the machine's older Node.js.
  unset(RAVLIN_NODE20 CACHE)
  find_program(RAVLIN_NODE20 node PATHS ${node20_bin} NO_DEFAULT_PATH)
  if(RAVLIN_NODE20)
    set(NODE_EXECUTABLE ${RAVLIN_NODE20})
  else()
    find_program(NODE_EXECUTABLE node)
    if(NOT NODE_EXECUTABLE)
      set(NODE_EXECUTABLE node)  # the tests then fail, saying what is missing
    endif()
  endif()
endmacro()
