# Builds the Debian packages of a keltra build with CPack, unpacks them into
# a scratch root with dpkg -x (no installation on the machine), and uses
# them from there as a user of the packages would: a C consumer built through
# pkg-config and through the CMake package, the C examples built on their
# own, the Python package, and the command-line tool.
#
#   cmake -DBUILD_DIR=<keltra build> -DCONFIG=<config> -DWORK_DIR=<scratch>
#         -DSOURCE_DIR=<this folder> -DEXAMPLES_DIR=<examples/c>
#         -DLIBDIR=<CMAKE_INSTALL_LIBDIR> -DVERSION=<version>
#         -DC_COMPILER=<cc> -DGENERATOR=<generator> -DPKG_CONFIG=<pkg-config>
#         -DCPACK=<cpack> -DDPKG_DEB=<dpkg-deb> -DBLAS_PACKAGE=<package>
#         -DDEB_VERSION=<version-revision> -DFFT=<fftw|kissfft>
#         -DTOOLS=<ON|OFF> -DPYTHON=<interpreter> -P run_package_test.cmake

cmake_minimum_required(VERSION 3.18)

include("${CMAKE_CURRENT_LIST_DIR}/consumer_checks.cmake")
require_variables("package test" BUILD_DIR CONFIG WORK_DIR SOURCE_DIR EXAMPLES_DIR LIBDIR VERSION
                  C_COMPILER GENERATOR PKG_CONFIG CPACK DPKG_DEB BLAS_PACKAGE DEB_VERSION FFT TOOLS
                  PYTHON)

set(debs "${WORK_DIR}/debs")
set(root "${WORK_DIR}/root")
set(usr "${root}/usr")
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

# --- build the packages --------------------------------------------------------
run_checked("cpack" "${CPACK}" -G DEB -C "${CONFIG}" --config "${BUILD_DIR}/CPackConfig.cmake" -B "${debs}")

# package name -> what it must depend on; what its files must match, and
# files it must have. Every package has its copyright and changelogs.
set(packages libkeltra1 libkeltra-dev)
set(same_runtime "libkeltra1 \\(= ${DEB_VERSION}\\)")
set(libkeltra1_depends "${BLAS_PACKAGE}" "libfftw3-single3|libkissfft-float")
set(libkeltra1_files "^usr/${LIBDIR}/libkeltra\\.so\\.1|^usr/share/lintian/overrides/libkeltra1$")
set(libkeltra1_has "usr/${LIBDIR}/libkeltra.so.1")
set(libkeltra-dev_depends "${same_runtime}")
set(libkeltra-dev_files "^usr/include/keltra/|^usr/${LIBDIR}/libkeltra\\.so$|^usr/${LIBDIR}/cmake/keltra/|^usr/${LIBDIR}/pkgconfig/keltra\\.pc$")
set(libkeltra-dev_has "usr/include/keltra/keltra.h" "usr/${LIBDIR}/libkeltra.so"
  "usr/${LIBDIR}/cmake/keltra/keltra-config.cmake" "usr/${LIBDIR}/pkgconfig/keltra.pc")
if(TOOLS)
  list(APPEND packages keltra-tools)
  set(keltra-tools_depends "${same_runtime}" "libsndfile1" "libsoxr0")
  set(keltra-tools_files "^usr/bin/keltra$|^usr/share/man/man1/keltra\\.1\\.gz$")
  set(keltra-tools_has "usr/bin/keltra" "usr/share/man/man1/keltra.1.gz")
endif()
list(APPEND packages python3-keltra)
set(python_dir "usr/lib/python3/dist-packages")
set(python3-keltra_depends "${same_runtime}" "python3-numpy" "python3-cffi")
set(python3-keltra_files "^${python_dir}/keltra/[_a-z0-9]+\\.py$|^${python_dir}/keltra/py\\.typed$|^${python_dir}/keltra-${VERSION}\\.dist-info/")
set(python3-keltra_has "${python_dir}/keltra/__init__.py" "${python_dir}/keltra/py.typed"
  "${python_dir}/keltra-${VERSION}.dist-info/METADATA")
set(doc_files copyright changelog.gz changelog.Debian.gz)

# On Debian the library goes to the multiarch folder.
if(EXISTS "/etc/debian_version" AND NOT LIBDIR MATCHES "^lib/[^/]+-linux-[^/]+$")
  message(FATAL_ERROR "the packages put the library in usr/${LIBDIR}, not Debian's multiarch folder")
endif()

foreach(package IN LISTS packages)
  file(GLOB deb "${debs}/${package}_${DEB_VERSION}_*.deb")
  list(LENGTH deb found)
  if(NOT found EQUAL 1)
    file(GLOB made "${debs}/*.deb")
    message(FATAL_ERROR "expected one ${package}_${DEB_VERSION}_<arch>.deb, cpack made: ${made}")
  endif()

  run_checked("dpkg-deb -f ${package}" "${DPKG_DEB}" -f "${deb}" Version Depends)
  if(NOT run_output MATCHES "^Version: ${DEB_VERSION}\n")
    message(FATAL_ERROR "${package}: expected version ${DEB_VERSION}, got\n${run_output}")
  endif()
  string(REGEX REPLACE "^.*\nDepends: " "" depends "${run_output}")
  foreach(dependency IN LISTS ${package}_depends)
    if(NOT depends MATCHES "(^|, )(${dependency})")
      message(FATAL_ERROR "${package} does not depend on ${dependency}; Depends: ${depends}")
    endif()
  endforeach()

  # Every file of the package belongs there, and the essential ones are in.
  run_checked("dpkg-deb -c ${package}" "${DPKG_DEB}" -c "${deb}")
  string(REGEX MATCHALL "[^\n]+" lines "${run_output}")
  set(listed "")
  set(doc "usr/share/doc/${package}")
  foreach(line IN LISTS lines)
    if(line MATCHES "^-|^l")   # files and links, not folders
      string(REGEX REPLACE "^.* \\./([^ ]+)( -> .*)?$" "\\1" path "${line}")
      if(NOT path MATCHES "${${package}_files}|^${doc}/")
        message(FATAL_ERROR "${package} holds ${path}, which belongs to another package")
      endif()
      list(APPEND listed "${path}")
    endif()
  endforeach()
  set(wanted ${${package}_has})
  list(TRANSFORM doc_files PREPEND "${doc}/" OUTPUT_VARIABLE docs)
  foreach(path IN LISTS wanted docs)
    if(NOT path IN_LIST listed)
      message(FATAL_ERROR "${package} lacks ${path}; it holds: ${listed}")
    endif()
  endforeach()

  run_checked("dpkg-deb -x ${package}" "${DPKG_DEB}" -x "${deb}" "${root}")
endforeach()

# --- what Debian reads: the licence, the loader's trigger ---------------------
file(READ "${usr}/share/doc/libkeltra1/copyright" copyright)
set(licences "BSD-3-Clause")
if(FFT STREQUAL "fftw")
  list(APPEND licences "GPL-2\\+")
endif()
foreach(needed "^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
               "\nFiles: \\*\nCopyright: [^\n]+\nLicense: BSD-3-Clause\n"
               "\nLicense: BSD-3-Clause\n Redistribution and use")
  if(NOT copyright MATCHES "${needed}")
    message(FATAL_ERROR "the copyright file does not match '${needed}':\n${copyright}")
  endif()
endforeach()
foreach(licence IN LISTS licences)
  if(NOT copyright MATCHES "\nLicense: ${licence}\n [^\n]")
    message(FATAL_ERROR "the copyright file lacks the licence ${licence}:\n${copyright}")
  endif()
endforeach()
file(GLOB deb "${debs}/libkeltra1_${DEB_VERSION}_*.deb")
run_checked("dpkg-deb -I libkeltra1 triggers" "${DPKG_DEB}" -I "${deb}" triggers)
if(NOT run_output MATCHES "^activate-noawait ldconfig\n")
  message(FATAL_ERROR "libkeltra1 lacks the ldconfig trigger; triggers: ${run_output}")
endif()

# --- a consumer through pkg-config ---------------------------------------------
# keltra.pc names /usr; read with the root as sysroot, its folders are the
# unpacked package's.
file(READ "${usr}/${LIBDIR}/pkgconfig/keltra.pc" pc_text)
if(NOT pc_text MATCHES "^prefix=/usr\nlibdir=\\$\\{prefix\\}/${LIBDIR}\n")
  message(FATAL_ERROR "keltra.pc does not name the prefix /usr and the library folder ${LIBDIR} "
    "below it:\n${pc_text}")
endif()
pkg_config_flags("${usr}/${LIBDIR}/pkgconfig" "${root}")
foreach(flag IN LISTS pc_flags)
  if(flag MATCHES "^-([IL])(.+)")
    set(folder "${CMAKE_MATCH_2}")
    if(CMAKE_MATCH_1 STREQUAL "I")
      set(expected "${usr}/include")
    else()
      set(expected "${usr}/${LIBDIR}")
    endif()
    file(REAL_PATH "${folder}" folder)
    file(REAL_PATH "${expected}" expected)
    if(NOT folder STREQUAL expected)
      message(FATAL_ERROR "pkg-config gives ${flag}, expected the folder ${expected}")
    endif()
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

# --- the Python package, which finds libkeltra1's library in its prefix --------
file(WRITE "${WORK_DIR}/check_python.py" [=[
import numpy as np, keltra
print(keltra.library_path)
assert keltra.convolve(np.ones(3), np.ones(2)).tolist() == [1, 2, 2, 1]
]=])
run_checked("importing python3-keltra" "${CMAKE_COMMAND}" -E env --unset=KELTRA_LIBRARY
  --unset=LD_LIBRARY_PATH "PYTHONPATH=${root}/${python_dir}" PYTHONDONTWRITEBYTECODE=1
  PYTHONNOUSERSITE=1 "${PYTHON}" "${WORK_DIR}/check_python.py")
string(STRIP "${run_output}" loaded)
if(NOT loaded STREQUAL "${usr}/${LIBDIR}/libkeltra.so.1")
  message(FATAL_ERROR "python3-keltra loaded ${loaded}, not ${usr}/${LIBDIR}/libkeltra.so.1")
endif()
if(EXISTS "${root}/${python_dir}/keltra/__pycache__")
  message(FATAL_ERROR "python3-keltra ships bytecode")
endif()
file(GLOB deb "${debs}/python3-keltra_${DEB_VERSION}_all.deb")
run_checked("dpkg-deb -I python3-keltra" "${DPKG_DEB}" -I "${deb}")
if(NOT run_output MATCHES "\n Architecture: all\n" OR NOT run_output MATCHES " postinst +#!/bin/sh\n"
   OR NOT run_output MATCHES " prerm +#!/bin/sh\n")
  message(FATAL_ERROR "python3-keltra is not Architecture: all with postinst and prerm:\n${run_output}")
endif()

# --- the tool, which finds the library beside it without help ------------------
if(TOOLS)
  run_checked("keltra --version" "${usr}/bin/keltra" --version)
  if(NOT run_output STREQUAL "keltra ${VERSION}\n")
    message(FATAL_ERROR "keltra --version printed '${run_output}', expected 'keltra ${VERSION}'")
  endif()
endif()

message(STATUS "built ${packages} ${VERSION}, unpacked them to ${root}; consumers, examples, "
  "Python package and tool ran")
