# Configuring keltra against a BLAS with 32-bit integers must fail with a
# message that says so, even though the 64-bit header is found.
#
# Inputs: SOURCE_DIR (the project), WORK_DIR, C_COMPILER, GENERATOR.

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

set(fake "${WORK_DIR}/liblp64blas.so")
execute_process(
  COMMAND "${C_COMPILER}" -shared -fPIC -o "${fake}" "${CMAKE_CURRENT_LIST_DIR}/lp64_blas.c"
  RESULT_VARIABLE built)
if(NOT built EQUAL 0)
  message(FATAL_ERROR "could not build the stand-in BLAS")
endif()

execute_process(
  COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${WORK_DIR}/build" -G "${GENERATOR}"
    -DKELTRA_BUILD_PROGRAMS=OFF -DKELTRA_BUILD_TESTS=OFF
    "-DKELTRA_OPENBLAS_LIBRARY=${fake}"
  RESULT_VARIABLE configured
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err)

if(configured EQUAL 0)
  message(FATAL_ERROR "configuring against a 32-bit BLAS succeeded:\n${out}\n${err}")
endif()
# CMake wraps the message, so compare with the white space folded.
string(REGEX REPLACE "[ \t\n]+" " " flat "${err}")
if(NOT flat MATCHES "does not have 64-bit integers")
  message(FATAL_ERROR "configuring failed without saying why:\n${err}")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
