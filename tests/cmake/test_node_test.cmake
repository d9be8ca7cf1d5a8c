# A build directory configured before scripts/install-deps put Node.js 20 in
# place must take it on its next configure, as `make test` does it: install
# first, then configure the build directory that is already there.
#   cmake -DROOT=SOURCE_DIR -DWORK=SCRATCH_DIR -DGENERATOR=G -P test_node_test.cmake
file(REMOVE_RECURSE ${WORK})
set(node20 ${WORK}/node20)

function(configure out)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${ROOT}/tests/cmake/test_node -B ${WORK}/build -G ${GENERATOR}
            -DRAVLIN_ROOT=${ROOT} -DNODE20_BIN=${node20}
    RESULT_VARIABLE rc OUTPUT_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "configure failed: ${rc}")
  endif()
  file(READ ${WORK}/build/node.txt got)
  set(${out} "${got}" PARENT_SCOPE)
endfunction()

configure(before)
if(before STREQUAL "${node20}/node")
  message(FATAL_ERROR "took ${before} before it was installed")
endif()

file(MAKE_DIRECTORY ${node20})
file(WRITE ${node20}/node "#!/bin/sh\necho v20.0.0\n")
file(CHMOD ${node20}/node PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
configure(after)
if(NOT after STREQUAL "${node20}/node")
  message(FATAL_ERROR "after install-deps put ${node20}/node in place the build still takes '${after}'")
endif()
file(REMOVE_RECURSE ${WORK})
