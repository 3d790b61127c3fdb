# Installs a built keltra into a private prefix and builds and runs a small C
# consumer against it twice: through the CMake package (find_package and
# keltra::keltra) and through pkg-config with the plain C compiler.
#
#   cmake -DBUILD_DIR=<keltra build> -DCONFIG=<config> -DWORK_DIR=<scratch>
#         -DSOURCE_DIR=<this folder> -DLIBDIR=<CMAKE_INSTALL_LIBDIR>
#         -DINCLUDEDIR=<CMAKE_INSTALL_INCLUDEDIR> -DVERSION=<version>
#         -DC_COMPILER=<cc> -DGENERATOR=<generator> -DPKG_CONFIG=<pkg-config>
#         -P run_install_test.cmake

cmake_minimum_required(VERSION 3.18)

include("${CMAKE_CURRENT_LIST_DIR}/consumer_checks.cmake")
require_variables("install test" BUILD_DIR CONFIG WORK_DIR SOURCE_DIR LIBDIR INCLUDEDIR VERSION
                  C_COMPILER GENERATOR PKG_CONFIG)

set(prefix "${WORK_DIR}/prefix")

function(check_under_prefix what path)
  check_under("${prefix}" "${what}" "${path}")
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

# --- install -----------------------------------------------------------------
run_checked("cmake --install" "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --config "${CONFIG}" --prefix "${prefix}")
# Every file the install reports must have gone into the private prefix.
string(REGEX MATCHALL "-- (Installing|Up-to-date): [^\n]*" installed "${run_output}")
if(NOT installed)
  message(FATAL_ERROR "cmake --install reported no files:\n${run_output}")
endif()
foreach(line IN LISTS installed)
  string(REGEX REPLACE "^-- [^:]*: " "" file "${line}")
  check_under_prefix("installed file" "${file}")
endforeach()
foreach(file
    "${LIBDIR}/libkeltra.so.1"
    "${INCLUDEDIR}/keltra/keltra.h"
    "${LIBDIR}/cmake/keltra/keltra-config.cmake"
    "${LIBDIR}/pkgconfig/keltra.pc")
  if(NOT EXISTS "${prefix}/${file}")
    message(FATAL_ERROR "the install is missing ${file}")
  endif()
endforeach()

# --- (a) CMake package -------------------------------------------------------
build_against("the CMake consumer" "${SOURCE_DIR}" "${WORK_DIR}/cmake-consumer" "${prefix}" "${prefix}")
consumer_program("${WORK_DIR}/cmake-consumer" program)
check_consumer("CMake package" "${program}")

# --- (b) pkg-config and the plain compiler -----------------------------------
pkg_config_flags("${prefix}/${LIBDIR}/pkgconfig")
set(seen_include OFF)
set(seen_libdir OFF)
foreach(flag IN LISTS pc_flags)
  if(flag MATCHES "^-I(.+)")
    check_under_prefix("pkg-config include folder" "${CMAKE_MATCH_1}")
    set(seen_include ON)
  elseif(flag MATCHES "^-L(.+)")
    check_under_prefix("pkg-config library folder" "${CMAKE_MATCH_1}")
    set(seen_libdir ON)
  endif()
endforeach()
if(NOT seen_include OR NOT seen_libdir OR NOT "-lkeltra" IN_LIST pc_flags)
  message(FATAL_ERROR "pkg-config gave incomplete flags: ${pc_flags}")
endif()
set(pc_program "${WORK_DIR}/pkg-config-consumer")
run_checked("compiling the pkg-config consumer" "${C_COMPILER}"
  "${SOURCE_DIR}/consumer.c" ${pc_flags} "-Wl,-rpath,${prefix}/${LIBDIR}" -o "${pc_program}")
check_consumer("pkg-config" "${pc_program}")

message(STATUS "installed keltra ${VERSION} to ${prefix}; both consumers printed the expected results")
