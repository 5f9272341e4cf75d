# What the package checks share (included by CheckPackage.cmake and
# CheckLeanBuild.cmake).

# run(COMMAND...): runs it, stops the test with its output when it fails;
# leaves its standard output in `out`.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed (${status}): ${ARGN}\n${out}${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

# check(WHAT CONDITION...): counts one check in `failures` and reports it;
# the condition is if()'s, with variables named rather than expanded.
set(failures 0)
function(check what)
  if(${ARGN})
    message(STATUS "ok: ${what}")
  else()
    message(STATUS "FAILED: ${what}")
    math(EXPR failures "${failures} + 1")
    set(failures ${failures} PARENT_SCOPE)
  endif()
endfunction()
