# Compiles the README's C start (its first ```c block) against this build's
# headers and library, runs it and checks what it prints: the README's
# first example must work as written.
#
#   cmake -DREADME=<README.md> -DCC=<C compiler> -DINCLUDE_DIRS=<dir|dir>
#         -DLIBRARY=<libkeltra.so> -DWORK_DIR=<scratch> -P run_readme_c_test.cmake

cmake_minimum_required(VERSION 3.18)

foreach(variable README CC INCLUDE_DIRS LIBRARY WORK_DIR)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "README C test: ${variable} is not set")
  endif()
endforeach()

file(READ "${README}" text)
set(fence "```c\n")
string(FIND "${text}" "${fence}" start)
if(start EQUAL -1)
  message(FATAL_ERROR "${README} has no C block (```c)")
endif()
string(LENGTH "${fence}" fence_length)
math(EXPR start "${start} + ${fence_length}")
string(SUBSTRING "${text}" ${start} -1 rest)
string(FIND "${rest}" "\n```" end)
if(end EQUAL -1)
  message(FATAL_ERROR "${README}: the C block does not end")
endif()
string(SUBSTRING "${rest}" 0 ${end} program)

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
file(WRITE "${WORK_DIR}/start.c" "${program}\n")

set(include_flags)
string(REPLACE "|" ";" include_dirs "${INCLUDE_DIRS}")
foreach(dir IN LISTS include_dirs)
  list(APPEND include_flags "-I${dir}")
endforeach()
get_filename_component(library_dir "${LIBRARY}" DIRECTORY)
execute_process(
  COMMAND "${CC}" -std=c11 -Wall -Werror ${include_flags} "${WORK_DIR}/start.c"
    "${LIBRARY}" "-Wl,-rpath,${library_dir}" -o "${WORK_DIR}/start"
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the README's C start does not compile:\n${output}")
endif()
execute_process(COMMAND "${WORK_DIR}/start"
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
# The filter is h[k] = 1 / (1 + k) and the input an impulse: y[10] = 1/11.
if(NOT result EQUAL 0 OR NOT output MATCHES "y\\[10\\] = 0\\.090909")
  message(FATAL_ERROR "the README's C start exited with ${result}, printing:\n${output}"
    "(expected y[10] = 0.0909091, the filter's tap 10)")
endif()
message(STATUS "the README's C start printed: ${output}")
