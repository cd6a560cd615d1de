# Builds each probe target of BUILD_DIR; every one must fail because its
# header (the same position in HEADERS) is not found.
list(LENGTH TARGETS count)
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  list(GET TARGETS ${i} target)
  list(GET HEADERS ${i} header)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${target}
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  string(REPLACE "." "\\." pattern "${header}")
  if(result EQUAL 0)
    message(FATAL_ERROR "${target}: including ${header} compiled, but its layer does not link that header's layer")
  elseif(NOT output MATCHES "${pattern}'? ?:? ?(No such file or directory|file not found)")
    message(FATAL_ERROR "${target}: failed for another reason than ${header} not being found:\n${output}")
  endif()
  message(STATUS "refused: ${target} including ${header}")
endforeach()
