# Builds the Debian packages of a keltra build with CPack, unpacks them into
# a scratch root with dpkg -x (no installation on the machine), and uses
# them from there as a user of the packages would: a C consumer built through
# pkg-config and through the CMake package, the C examples built on their
# own, and the command-line tool.
#
#   cmake -DBUILD_DIR=<keltra build> -DCONFIG=<config> -DWORK_DIR=<scratch>
#         -DSOURCE_DIR=<this folder> -DEXAMPLES_DIR=<examples/c>
#         -DLIBDIR=<CMAKE_INSTALL_LIBDIR> -DVERSION=<version>
#         -DC_COMPILER=<cc> -DGENERATOR=<generator> -DPKG_CONFIG=<pkg-config>
#         -DCPACK=<cpack> -DDPKG_DEB=<dpkg-deb> -DBLAS_PACKAGE=<package>
#         -DTOOLS=<ON|OFF> -P run_package_test.cmake

cmake_minimum_required(VERSION 3.18)

include("${CMAKE_CURRENT_LIST_DIR}/consumer_checks.cmake")
require_variables("package test" BUILD_DIR CONFIG WORK_DIR SOURCE_DIR EXAMPLES_DIR LIBDIR VERSION
                  C_COMPILER GENERATOR PKG_CONFIG CPACK DPKG_DEB BLAS_PACKAGE TOOLS)

set(debs "${WORK_DIR}/debs")
set(root "${WORK_DIR}/root")
set(usr "${root}/usr")
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

# --- build the packages --------------------------------------------------------
run_checked("cpack" "${CPACK}" -G DEB -C "${CONFIG}" --config "${BUILD_DIR}/CPackConfig.cmake" -B "${debs}")

# package name -> what it must depend on; what its files must match, and
# files it must have.
set(packages libkeltra1 libkeltra-dev)
set(libkeltra1_depends "${BLAS_PACKAGE}" "libfftw3-single3|libkissfft-float")
set(libkeltra1_files "^usr/${LIBDIR}/libkeltra\\.so\\.1")
set(libkeltra1_has "usr/${LIBDIR}/libkeltra.so.1")
set(libkeltra-dev_depends "libkeltra1 \\(= ${VERSION}\\)")
set(libkeltra-dev_files "^usr/include/keltra/|^usr/${LIBDIR}/libkeltra\\.so$|^usr/${LIBDIR}/cmake/keltra/|^usr/${LIBDIR}/pkgconfig/keltra\\.pc$")
set(libkeltra-dev_has "usr/include/keltra/keltra.h" "usr/${LIBDIR}/libkeltra.so"
  "usr/${LIBDIR}/cmake/keltra/keltra-config.cmake" "usr/${LIBDIR}/pkgconfig/keltra.pc")
if(TOOLS)
  list(APPEND packages keltra-tools)
  set(keltra-tools_depends "libkeltra1 \\(= ${VERSION}\\)" "libsndfile1")
  set(keltra-tools_files "^usr/bin/keltra$")
  set(keltra-tools_has "usr/bin/keltra")
endif()

foreach(package IN LISTS packages)
  file(GLOB deb "${debs}/${package}_${VERSION}_*.deb")
  list(LENGTH deb found)
  if(NOT found EQUAL 1)
    file(GLOB made "${debs}/*.deb")
    message(FATAL_ERROR "expected one ${package}_${VERSION}_<arch>.deb, cpack made: ${made}")
  endif()

  run_checked("dpkg-deb -f ${package}" "${DPKG_DEB}" -f "${deb}" Depends)
  foreach(dependency IN LISTS ${package}_depends)
    if(NOT run_output MATCHES "(^|, )(${dependency})")
      message(FATAL_ERROR "${package} does not depend on ${dependency}; Depends: ${run_output}")
    endif()
  endforeach()

  # Every file of the package belongs there, and the essential ones are in.
  run_checked("dpkg-deb -c ${package}" "${DPKG_DEB}" -c "${deb}")
  string(REGEX MATCHALL "[^\n]+" lines "${run_output}")
  set(listed "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^-|^l")   # files and links, not folders
      string(REGEX REPLACE "^.* \\./([^ ]+)( -> .*)?$" "\\1" path "${line}")
      if(NOT path MATCHES "${${package}_files}")
        message(FATAL_ERROR "${package} holds ${path}, which belongs to another package")
      endif()
      list(APPEND listed "${path}")
    endif()
  endforeach()
  foreach(path IN LISTS ${package}_has)
    if(NOT path IN_LIST listed)
      message(FATAL_ERROR "${package} lacks ${path}; it holds: ${listed}")
    endif()
  endforeach()

  run_checked("dpkg-deb -x ${package}" "${DPKG_DEB}" -x "${deb}" "${root}")
endforeach()

# --- a consumer through pkg-config ---------------------------------------------
pkg_config_flags("${usr}/${LIBDIR}/pkgconfig")
foreach(flag IN LISTS pc_flags)
  if(flag MATCHES "^-[IL](.+)")
    check_under("${root}" "pkg-config folder" "${CMAKE_MATCH_1}")
  endif()
endforeach()
set(pc_program "${WORK_DIR}/pkg-config-consumer")
run_checked("compiling the pkg-config consumer" "${C_COMPILER}"
  "${SOURCE_DIR}/consumer.c" ${pc_flags} -o "${pc_program}")
check_consumer("pkg-config" "${CMAKE_COMMAND}" -E env "LD_LIBRARY_PATH=${usr}/${LIBDIR}" "${pc_program}")

# --- CMake projects: the consumer and the examples -----------------------------
build_against("the CMake consumer" "${SOURCE_DIR}" "${WORK_DIR}/cmake-consumer" "${usr}" "${root}")
consumer_program("${WORK_DIR}/cmake-consumer" program)
check_consumer("CMake package" "${CMAKE_COMMAND}" -E env "LD_LIBRARY_PATH=${usr}/${LIBDIR}" "${program}")

build_against("the C examples" "${EXAMPLES_DIR}" "${WORK_DIR}/examples" "${usr}" "${root}")
run_checked("the C examples" "${CMAKE_COMMAND}" -E env "LD_LIBRARY_PATH=${usr}/${LIBDIR}"
  ctest --test-dir "${WORK_DIR}/examples" -C "${CONFIG}" --output-on-failure)

# --- the tool, which finds the library beside it without help ------------------
if(TOOLS)
  run_checked("keltra --version" "${usr}/bin/keltra" --version)
  if(NOT run_output STREQUAL "keltra ${VERSION}\n")
    message(FATAL_ERROR "keltra --version printed '${run_output}', expected 'keltra ${VERSION}'")
  endif()
endif()

message(STATUS "built ${packages} ${VERSION}, unpacked them to ${root}; consumers, examples and tool ran")
