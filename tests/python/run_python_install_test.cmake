# Installs a built keltra and the Python package into one private prefix, as
# the README says (cmake --install, then pip install with --prefix, offline,
# the package without a library of its own), and imports the package from
# there with no LD_LIBRARY_PATH or KELTRA_LIBRARY: it must find the
# prefix's library.
#
#   cmake -DBUILD_DIR=<keltra build> -DCONFIG=<config> -DWORK_DIR=<scratch>
#         -DPACKAGE_DIR=<python/ of the source> -DLIBDIR=<CMAKE_INSTALL_LIBDIR>
#         -DPYTHON=<interpreter> -P run_python_install_test.cmake

cmake_minimum_required(VERSION 3.18)

include("${CMAKE_CURRENT_LIST_DIR}/python_checks.cmake")
require_variables("python install test" BUILD_DIR CONFIG WORK_DIR PACKAGE_DIR LIBDIR PYTHON)

set(prefix "${WORK_DIR}/prefix")
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

run_checked("cmake --install" "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --config "${CONFIG}" --prefix "${prefix}")

# pip builds in the folder it is given; a copy keeps the source tree clean.
file(COPY "${PACKAGE_DIR}/" DESTINATION "${WORK_DIR}/source"
  PATTERN "__pycache__" EXCLUDE PATTERN "build" EXCLUDE PATTERN "*.egg-info" EXCLUDE)
# KELTRA_BUILD_LIBRARY=0: the package alone, which finds the prefix's library.
run_pip("pip install" "${PYTHON}" KELTRA_BUILD_LIBRARY=0 install --prefix "${prefix}"
  --root-user-action=ignore --no-warn-script-location "${WORK_DIR}/source")

file(GLOB_RECURSE installed "${prefix}/__init__.py")
list(FILTER installed INCLUDE REGEX "/keltra/__init__\\.py$")
list(LENGTH installed count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one installed keltra package under ${prefix}, found: ${installed}")
endif()
get_filename_component(package "${installed}" DIRECTORY)
get_filename_component(site "${package}" DIRECTORY)

set(check [=[
import sys, numpy as np, keltra
print(keltra.library_path)
assert keltra.sdot(np.arange(4), np.arange(4)) == 14
ring = keltra.Ring(2)
assert ring.fir(3.0, [2.0, 0.0]) == 6.0
]=])
check_import("${PYTHON}" "${WORK_DIR}" "PYTHONPATH=${site}" "${check}")
if(NOT loaded STREQUAL "${prefix}/${LIBDIR}/libkeltra.so.1")
  message(FATAL_ERROR "the installed package loaded ${loaded}, not ${prefix}/${LIBDIR}/libkeltra.so.1")
endif()
message(STATUS "installed package in ${site} loaded ${loaded}")
