# The dynamic interface of libkeltra: it defines exactly the keltra_*
# functions listed below and nothing else, its SONAME carries the major version,
# and the ILP64 OpenBLAS is a load-time dependency.
#
#   cmake -DLIBRARY=<libkeltra.so> -DNM=<nm> -DREADELF=<readelf>
#         -P keltra_symbols_test.cmake

cmake_minimum_required(VERSION 3.18)

foreach(var LIBRARY NM READELF)
  if(NOT ${var})
    message(FATAL_ERROR "keltra_symbols_test: ${var} is not set")
  endif()
endforeach()

set(expected
  keltra_aec_create keltra_aec_delay keltra_aec_destroy keltra_aec_drift keltra_aec_erle
  keltra_aec_latency keltra_aec_path keltra_aec_path_length keltra_aec_process keltra_aec_reset
  keltra_conv_create keltra_conv_destroy keltra_conv_fade_start keltra_conv_filter_create
  keltra_conv_filter_destroy keltra_conv_late_jobs keltra_conv_process keltra_conv_reset
  keltra_conv_set_workers keltra_conv_swap keltra_conv_worker_priority
  keltra_convm_create keltra_convm_destroy keltra_convm_fade_start keltra_convm_filter_create
  keltra_convm_late_jobs keltra_convm_process keltra_convm_reset keltra_convm_set_workers
  keltra_convm_swap keltra_convm_worker_priority
  keltra_cor
  keltra_elms_coefficients keltra_elms_create keltra_elms_destroy keltra_elms_process
  keltra_elms_reset keltra_elms_set_coefficients keltra_elms_set_step
  keltra_fdaf_coefficients keltra_fdaf_create keltra_fdaf_destroy
  keltra_fdaf_process keltra_fdaf_reset keltra_fdaf_set_coefficients keltra_fdaf_set_step
  keltra_fir keltra_get_fir_lms_buf keltra_get_num_procs
  keltra_get_num_threads keltra_lms keltra_put_lms_buf keltra_sasum
  keltra_saxpy keltra_scopy keltra_sdot keltra_set_num_threads
  keltra_snrm2 keltra_sscal keltra_version)

execute_process(COMMAND "${NM}" -D --defined-only "${LIBRARY}"
  OUTPUT_VARIABLE nm_out ERROR_VARIABLE nm_err RESULT_VARIABLE nm_rc)
if(NOT nm_rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY} (${nm_rc}): ${nm_err}")
endif()

# Lines read "<value> <type> <name>[@version]".
set(defined "")
set(functions "")
string(REPLACE "\n" ";" nm_lines "${nm_out}")
foreach(line IN LISTS nm_lines)
  if(line MATCHES "^[0-9A-Fa-f]* *([A-Za-z?]) ([^@ ]+)")
    list(APPEND defined "${CMAKE_MATCH_2}")
    if(CMAKE_MATCH_1 STREQUAL "T")
      list(APPEND functions "${CMAKE_MATCH_2}")
    endif()
  elseif(NOT line STREQUAL "")
    message(FATAL_ERROR "unexpected nm line: '${line}'")
  endif()
endforeach()
list(SORT defined)
list(SORT functions)

if(NOT defined STREQUAL expected)
  set(extra ${defined})
  list(REMOVE_ITEM extra ${expected})
  set(missing ${expected})
  if(defined)
    list(REMOVE_ITEM missing ${defined})
  endif()
  message(FATAL_ERROR "libkeltra's dynamic symbols differ from the interface.\n"
    "  missing: ${missing}\n  extra: ${extra}\n  nm -D --defined-only:\n${nm_out}")
endif()
if(NOT functions STREQUAL expected)
  message(FATAL_ERROR "every keltra_* export must be a function in .text; nm says:\n${nm_out}")
endif()

execute_process(COMMAND "${READELF}" -d "${LIBRARY}"
  OUTPUT_VARIABLE dyn ERROR_VARIABLE dyn_err RESULT_VARIABLE dyn_rc)
if(NOT dyn_rc EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${LIBRARY} (${dyn_rc}): ${dyn_err}")
endif()

if(NOT dyn MATCHES "\\(SONAME\\)[^\n]*\\[([^]\n]*)\\]")
  message(FATAL_ERROR "libkeltra has no SONAME:\n${dyn}")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL "libkeltra.so.1")
  message(FATAL_ERROR "SONAME is '${CMAKE_MATCH_1}', expected libkeltra.so.1")
endif()

string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]\n]*\\]" needed_lines "${dyn}")
set(needed "")
foreach(line IN LISTS needed_lines)
  string(REGEX REPLACE ".*\\[([^]]*)\\]" "\\1" lib "${line}")
  list(APPEND needed "${lib}")
endforeach()
if(NOT "libopenblas64.so.0" IN_LIST needed)
  message(FATAL_ERROR "libkeltra does not need libopenblas64.so.0; NEEDED: ${needed}")
endif()

list(LENGTH expected count)
message(STATUS "libkeltra exports the ${count} keltra_* functions; SONAME libkeltra.so.1; NEEDED: ${needed}")
