# What the install and package tests share: running a command checked, and
# what consumer.c must print.

set(expected_output "keltra_sdot 14\nkeltra_fir 1\nkeltra_fdaf 2.000\nkeltra_conv 2 1 0\n")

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

# Runs a built consumer (with any leading command, such as an environment
# setting) and compares what it prints.
function(check_consumer what)
  run_checked("${what} consumer" ${ARGN})
  if(NOT run_output STREQUAL expected_output)
    message(FATAL_ERROR "${what} consumer printed\n${run_output}\nexpected\n${expected_output}")
  endif()
endfunction()

# Stops the test unless path lies inside root.
function(check_under root what path)
  get_filename_component(path "${path}" REALPATH)
  get_filename_component(root "${root}" REALPATH)
  string(FIND "${path}/" "${root}/" at)
  if(NOT at EQUAL 0)
    message(FATAL_ERROR "${what} '${path}' is not inside ${root}")
  endif()
endfunction()
