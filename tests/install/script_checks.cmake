# What the test scripts run with cmake -P share: the variables they need, and
# running a command checked.

# Stops the test unless every named variable is set; `what` names the test.
function(require_variables what)
  foreach(var IN LISTS ARGN)
    if("${${var}}" STREQUAL "")
      message(FATAL_ERROR "${what}: ${var} is not set")
    endif()
  endforeach()
endfunction()

# Runs a command and stops the test with its output if it fails; the output
# is left in run_output.
function(run_checked what)
  execute_process(COMMAND ${ARGN}
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${ARGN}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()
