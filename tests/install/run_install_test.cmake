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

foreach(var BUILD_DIR CONFIG WORK_DIR SOURCE_DIR LIBDIR INCLUDEDIR VERSION C_COMPILER GENERATOR PKG_CONFIG)
  if("${${var}}" STREQUAL "")
    message(FATAL_ERROR "install test: ${var} is not set")
  endif()
endforeach()

set(prefix "${WORK_DIR}/prefix")
include("${CMAKE_CURRENT_LIST_DIR}/consumer_checks.cmake")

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
set(cmake_consumer "${WORK_DIR}/cmake-consumer")
run_checked("configuring the CMake consumer" "${CMAKE_COMMAND}"
  -S "${SOURCE_DIR}" -B "${cmake_consumer}" -G "${GENERATOR}"
  "-DCMAKE_C_COMPILER=${C_COMPILER}"
  "-DCMAKE_BUILD_TYPE=${CONFIG}"
  "-DCMAKE_PREFIX_PATH=${prefix}"
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
  -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF)
# It must have found this install, not some other keltra on the machine.
file(STRINGS "${cmake_consumer}/CMakeCache.txt" keltra_dir_line REGEX "^keltra_DIR:")
string(REGEX REPLACE "^keltra_DIR:[A-Z]*=" "" keltra_dir "${keltra_dir_line}")
check_under_prefix("keltra_DIR" "${keltra_dir}")
run_checked("building the CMake consumer" "${CMAKE_COMMAND}" --build "${cmake_consumer}" --config "${CONFIG}")
set(program "${cmake_consumer}/consumer")
if(NOT EXISTS "${program}")
  set(program "${cmake_consumer}/${CONFIG}/consumer")
endif()
check_consumer("CMake package" "${program}")

# --- (b) pkg-config and the plain compiler -----------------------------------
set(pc_env "${CMAKE_COMMAND}" -E env "PKG_CONFIG_PATH=${prefix}/${LIBDIR}/pkgconfig")
run_checked("pkg-config --modversion" ${pc_env} "${PKG_CONFIG}" --modversion keltra)
string(STRIP "${run_output}" pc_version)
if(NOT pc_version STREQUAL VERSION)
  message(FATAL_ERROR "pkg-config reports version '${pc_version}', expected ${VERSION}")
endif()
run_checked("pkg-config --cflags --libs" ${pc_env} "${PKG_CONFIG}" --cflags --libs keltra)
string(STRIP "${run_output}" pc_flags)
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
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
