# Debian packages with CPack, one per install component:
#
#   libkeltra1     runtime: libkeltra.so.1*
#   libkeltra-dev  development: headers, libkeltra.so, CMake package, keltra.pc
#   keltra-tools   tools: the command-line tool keltra
#   python3-keltra python: the Python package (python/keltra), for Debian's
#                  python3, using libkeltra1's library
#
#   cpack -G DEB --config <build>/CPackConfig.cmake
#
# The packages install under /usr whatever prefix the build was configured
# for; the library goes to /usr/<CMAKE_INSTALL_LIBDIR>, /usr/lib for a build
# on Debian the multiarch folder /usr/lib/<triplet> (CMakeLists.txt chooses
# it for every prefix there). keltra.pc names /usr; the CMake package finds
# its prefix from its own place, so it works from a package unpacked
# anywhere (dpkg -x), and pkg-config does with PKG_CONFIG_SYSROOT_DIR.
#
# Version: the project's, with Debian revision KELTRA_DEBIAN_REVISION (1.3.0-1).
#
# Dependencies: dpkg-shlibdeps finds those of every binary (C and C++
# runtimes, libsndfile1 and libsoxr0 for the tool, the FFT library);
# explicit ones add what it cannot know: the OpenBLAS build the library's
# RUNPATH pins (the Debian package that owns it, e.g.
# libopenblas64-0-serial, where OpenBLAS's shlibs file names only the
# virtual libopenblas64-0), and libkeltra1 of the very same version for the
# other packages. libkeltra1 carries a shlibs file and an ldconfig
# trigger.
#
# Each package has /usr/share/doc/<package>/: copyright (machine-readable,
# the BSD-3-Clause licence of LICENSE, and FFTW's GPL-2+ when the library is
# built on FFTW), changelog.gz (CHANGELOG.md) and changelog.Debian.gz. These
# files are installed for the packages only (components asked for by name),
# not by a plain cmake --install.

set(KELTRA_DEBIAN_REVISION 1 CACHE STRING "Debian revision of the packages' version")
set(KELTRA_DEBIAN_VERSION "${PROJECT_VERSION}-${KELTRA_DEBIAN_REVISION}")
set(_keltra_maintainer "keltra developers <keltra@example.org>")
set(_keltra_homepage "https://example.org/keltra")

set(CPACK_PACKAGE_NAME keltra)
set(CPACK_PACKAGE_VENDOR "keltra")
set(CPACK_PACKAGE_CONTACT "${_keltra_maintainer}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development)
if(KELTRA_BUILD_TOOLS)
  list(APPEND CPACK_COMPONENTS_ALL tools)
endif()
list(APPEND CPACK_COMPONENTS_ALL python)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE "${KELTRA_DEBIAN_REVISION}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${_keltra_homepage}")

if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}"
   OR IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
  message(WARNING "keltra: an absolute CMAKE_INSTALL_LIBDIR, INCLUDEDIR or BINDIR puts files "
    "outside /usr in the Debian packages")
endif()

# Files made for the packages.
set(_keltra_debian_dir "${PROJECT_BINARY_DIR}/debian")
file(MAKE_DIRECTORY "${_keltra_debian_dir}")

# The Debian package that owns `file` (a library, its links followed), or
# `fallback` where dpkg does not know it.
function(keltra_debian_owner out file fallback)
  set(owner "${fallback}")
  find_program(KELTRA_DPKG_QUERY dpkg-query)
  if(KELTRA_DPKG_QUERY AND file)
    get_filename_component(real "${file}" REALPATH)
    execute_process(COMMAND "${KELTRA_DPKG_QUERY}" -S "${real}"
      OUTPUT_VARIABLE found ERROR_QUIET RESULT_VARIABLE rc)
    if(rc EQUAL 0 AND found MATCHES "^([^:, ]+)")
      set(owner "${CMAKE_MATCH_1}")
    endif()
  endif()
  set(${out} "${owner}" PARENT_SCOPE)
endfunction()

if(KELTRA_OPENBLAS_VARIANT MATCHES "^(serial|pthread|openmp)$")
  set(_keltra_blas_fallback "libopenblas64-0-${KELTRA_OPENBLAS_VARIANT}")
else()
  set(_keltra_blas_fallback "libopenblas64-0")
endif()
keltra_debian_owner(KELTRA_DEBIAN_BLAS_PACKAGE "${KELTRA_OPENBLAS_LIBRARY}" "${_keltra_blas_fallback}")

set(_keltra_same_runtime "libkeltra1 (= ${KELTRA_DEBIAN_VERSION})")

# Descriptions: a synopsis line, then paragraphs (an empty line between).
# CPack puts CPACK_PACKAGE_DESCRIPTION_SUMMARY (the project's description by
# default) before each unless it is CPack's placeholder.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_NAME} built using CMake")
set(_keltra_about
  "keltra filters signals in single precision with very long FIR filters and
LMS adaptive filters: zero-latency partitioned convolution (one channel, or a
matrix of inputs and outputs), frequency-domain and exact LMS engines, and
ring kernels on an ILP64 OpenBLAS, behind a plain C interface.")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libkeltra1)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "${KELTRA_DEBIAN_BLAS_PACKAGE}")
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
  "long-filter FIR convolution and LMS adaptive filtering - library
${_keltra_about}

This package holds the shared library libkeltra.so.1.")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libkeltra-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${_keltra_same_runtime}")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
  "long-filter FIR convolution and LMS adaptive filtering - development files
${_keltra_about}

This package holds the headers, the CMake package (find_package(keltra))
and the pkg-config file (keltra).")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME keltra-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${_keltra_same_runtime}")
# dpkg-shlibdeps runs in each component's staging folder; the tool's
# libkeltra.so.1 is in the runtime component's, beside it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "../runtime/usr/${CMAKE_INSTALL_LIBDIR}")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
  "convolution and echo cancellation of sound files
keltra convolve IN IR OUT filters a sound file with an impulse response
(mono, per channel or true stereo; dry/wet mix, predelay, trimming, impulse
responses at another rate resampled with libsoxr); keltra cancel-echo FAR
MIC OUT removes the echo of FAR from MIC with an adaptive filter, and can
save the echo estimate and the learnt filter. Reads and writes the formats
of libsndfile.")

# python3-keltra: the package's Python files in Debian's folder for every
# python3, without a library of its own: it loads libkeltra1's, in the
# prefix it shares (keltra/_library.py). dh_python3's way with bytecode:
# compiled when installed, removed before removal.
set(_keltra_python_dir "lib/python3/dist-packages")
install(DIRECTORY "${PROJECT_SOURCE_DIR}/python/keltra/" DESTINATION "${_keltra_python_dir}/keltra"
  COMPONENT python EXCLUDE_FROM_ALL
  PATTERN "__pycache__" EXCLUDE PATTERN "*.py[co]" EXCLUDE PATTERN "*.so*" EXCLUDE)
file(STRINGS "${PROJECT_SOURCE_DIR}/python/keltra/_version.py" _keltra_python_version
  REGEX "__version__")
if(NOT _keltra_python_version MATCHES "\"${PROJECT_VERSION}\"")
  message(FATAL_ERROR "keltra: python/keltra/_version.py (${_keltra_python_version}) is not "
    "the project's version ${PROJECT_VERSION}")
endif()
file(CONFIGURE OUTPUT "${_keltra_debian_dir}/python/METADATA" CONTENT
"Metadata-Version: 2.1
Name: keltra
Version: ${PROJECT_VERSION}
Summary: numpy interface to libkeltra
License: BSD-3-Clause
Requires-Python: >=3.9
Requires-Dist: numpy
Requires-Dist: cffi
")
file(CONFIGURE OUTPUT "${_keltra_debian_dir}/python/INSTALLER" CONTENT "debian\n")
install(FILES "${_keltra_debian_dir}/python/METADATA" "${_keltra_debian_dir}/python/INSTALLER"
  DESTINATION "${_keltra_python_dir}/keltra-${PROJECT_VERSION}.dist-info"
  COMPONENT python EXCLUDE_FROM_ALL)
file(CONFIGURE OUTPUT "${_keltra_debian_dir}/python/postinst" CONTENT
"#!/bin/sh
set -e
if [ \"$1\" = configure ] && command -v py3compile >/dev/null 2>&1; then
  py3compile -p python3-keltra
fi
")
file(CONFIGURE OUTPUT "${_keltra_debian_dir}/python/prerm" CONTENT
"#!/bin/sh
set -e
if command -v py3clean >/dev/null 2>&1; then
  py3clean -p python3-keltra
else
  rm -rf /usr/${_keltra_python_dir}/keltra/__pycache__
fi
")
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-keltra)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
  "${_keltra_same_runtime}, python3 (>= 3.9), python3-numpy, python3-cffi")
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA
  "${_keltra_debian_dir}/python/postinst;${_keltra_debian_dir}/python/prerm")
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PYTHON_DESCRIPTION
  "long-filter FIR convolution and LMS adaptive filtering - Python 3
${_keltra_about}

This package holds the Python module keltra: convolution in the manner of
SciPy, streaming convolution, adaptive filters and the ring kernels on numpy
arrays, and keltra.dask for Dask arrays.")

# --- what every package's /usr/share/doc/<package> holds ----------------------

set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  "${PROJECT_SOURCE_DIR}/LICENSE" "${PROJECT_SOURCE_DIR}/CHANGELOG.md")

# `text` as the lines of a copyright-file field: each line indented by one
# space, empty lines as " .".
function(keltra_debian_field out text)
  string(REGEX REPLACE "\n+$" "" text "${text}")
  string(REPLACE "\n" "\n " text " ${text}")
  string(REGEX REPLACE "\n \n" "\n .\n" text "${text}")
  string(REGEX REPLACE "\n \n" "\n .\n" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# copyright: keltra's notice and licence from LICENSE (its first line names
# the licence, a "Copyright (c) ..." line the holders, the licence's text
# starts at "Redistribution").
file(READ "${PROJECT_SOURCE_DIR}/LICENSE" _keltra_license)
if(NOT _keltra_license MATCHES "Copyright \\(c\\) ([^\n]+)")
  message(FATAL_ERROR "keltra: LICENSE has no 'Copyright (c) ...' line")
endif()
# "2026, the keltra authors" -> "2026 the keltra authors" (years, then holders).
string(REGEX REPLACE "^([0-9][-0-9, ]*[0-9]), " "\\1 " _keltra_holders "${CMAKE_MATCH_1}")
string(FIND "${_keltra_license}" "Redistribution" _keltra_terms_at)
if(_keltra_terms_at LESS 0)
  message(FATAL_ERROR "keltra: LICENSE is not the BSD licence the packages declare")
endif()
string(SUBSTRING "${_keltra_license}" ${_keltra_terms_at} -1 _keltra_terms)
keltra_debian_field(_keltra_terms "${_keltra_terms}")

set(_keltra_copyright "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: keltra
Upstream-Contact: ${_keltra_maintainer}
Source: ${_keltra_homepage}
")
if(KELTRA_FFT STREQUAL "fftw")
  string(APPEND _keltra_copyright "License: BSD-3-Clause and GPL-2+
Comment: keltra's own code is under the BSD-3-Clause licence. This build of
 libkeltra is linked with FFTW 3 (libfftw3-single3), which is under the GNU
 General Public License, version 2 or later: the library as built, and any
 program linked with it, may be distributed only under the terms of the
 GPL-2+. keltra built with -DKELTRA_FFT=kissfft links kissfft (BSD-3-Clause)
 instead.

Files: *
Copyright: ${_keltra_holders}
License: BSD-3-Clause

License: BSD-3-Clause
${_keltra_terms}

License: GPL-2+
 This program is free software; you can redistribute it and/or modify it
 under the terms of the GNU General Public License as published by the Free
 Software Foundation; either version 2 of the License, or (at your option)
 any later version.
 .
 This program is distributed in the hope that it will be useful, but WITHOUT
 ANY WARRANTY; without even the implied warranty of MERCHANTABILITY or
 FITNESS FOR A PARTICULAR PURPOSE. See the GNU General Public License for
 more details.
 .
 On Debian systems, the complete text of the GNU General Public License
 version 2 can be found in \"/usr/share/common-licenses/GPL-2\".
")
else()
  string(APPEND _keltra_copyright "
Files: *
Copyright: ${_keltra_holders}
License: BSD-3-Clause

License: BSD-3-Clause
${_keltra_terms}
")
endif()
file(CONFIGURE OUTPUT "${_keltra_debian_dir}/copyright" CONTENT "${_keltra_copyright}")

# changelog.gz (the project's CHANGELOG.md) and changelog.Debian.gz (one entry
# for this packaging), compressed as Debian does (gzip -9n, no name or time).
# Dated by SOURCE_DATE_EPOCH when set, for reproducible packages.
string(TIMESTAMP _keltra_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(CONFIGURE OUTPUT "${_keltra_debian_dir}/changelog.Debian" CONTENT
"keltra (${KELTRA_DEBIAN_VERSION}) unstable; urgency=medium

  * keltra ${PROJECT_VERSION}, packaged with CPack from the project's own
    build. The changes of each version are in changelog.gz.

 -- ${_keltra_maintainer}  ${_keltra_date}
")
find_program(KELTRA_GZIP gzip)
set(_keltra_changelogs "")
if(KELTRA_GZIP)
  foreach(pair "${PROJECT_SOURCE_DIR}/CHANGELOG.md|changelog.gz"
               "${_keltra_debian_dir}/changelog.Debian|changelog.Debian.gz")
    string(REPLACE "|" ";" pair "${pair}")
    list(GET pair 0 from)
    list(GET pair 1 to)
    execute_process(COMMAND "${KELTRA_GZIP}" -9nc "${from}"
      OUTPUT_FILE "${_keltra_debian_dir}/${to}" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "keltra: gzip of ${from} failed")
    endif()
    list(APPEND _keltra_changelogs "${_keltra_debian_dir}/${to}")
  endforeach()
else()
  message(STATUS "keltra: no gzip; the Debian packages go without changelogs")
endif()

foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  string(TOUPPER "${component}" upper)
  install(FILES "${_keltra_debian_dir}/copyright" ${_keltra_changelogs}
    DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME}"
    COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

# libkeltra1: the loader's cache is refreshed by dpkg's ldconfig trigger.
# The RUNPATH to the pinned OpenBLAS is meant (the variant measured is the
# one that runs); its lintian tag is overridden with that reason.
file(CONFIGURE OUTPUT "${_keltra_debian_dir}/triggers" CONTENT "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA "${_keltra_debian_dir}/triggers")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
file(CONFIGURE OUTPUT "${_keltra_debian_dir}/libkeltra1.lintian-overrides" CONTENT
"# The library loads the OpenBLAS build it was built and measured with, whatever
# the alternatives system points libopenblas64.so.0 at.
libkeltra1: custom-library-search-path RUNPATH ${KELTRA_OPENBLAS_LIBRARY_DIR} [usr/${CMAKE_INSTALL_LIBDIR}/libkeltra.so.${PROJECT_VERSION}]
")
install(FILES "${_keltra_debian_dir}/libkeltra1.lintian-overrides"
  DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides" RENAME libkeltra1
  COMPONENT runtime EXCLUDE_FROM_ALL)

include(CPack)
