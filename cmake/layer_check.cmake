# Builds each layer-check target of CHECKS ("target|header|fails" or
# "target|header|builds" items, joined by ";") in BUILD_DIR. One that fails
# must stop at its one include, not found.
cmake_policy(VERSION 3.25)
foreach(check IN LISTS CHECKS)
  string(REPLACE "|" ";" fields "${check}")
  list(GET fields 0 target)
  list(GET fields 1 header)
  list(GET fields 2 expect)
  execute_process(COMMAND "${CMAKE_COMMAND}" --build "${BUILD_DIR}" --target "${target}"
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(expect STREQUAL "fails")
    # GCC's and Clang's words for a missing include.
    if(status EQUAL 0 OR NOT out MATCHES "${header}('? file not found|: No such file or directory)")
      message(FATAL_ERROR "${target}: ${header} should be out of reach (status ${status}):\n${out}")
    endif()
  elseif(NOT status EQUAL 0)
    message(FATAL_ERROR "${target}: ${header} should be in reach:\n${out}")
  endif()
  message(STATUS "${target}: ${header} ${expect}")
endforeach()
