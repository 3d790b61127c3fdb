# The one-command install: `pip install ./python` in a scratch virtual
# environment (Debian's interpreter and pip, --system-site-packages,
# --no-build-isolation, offline) builds libkeltra with CMake and puts it in
# the package; the package, imported from a folder outside the sources
# with nothing set in the environment, must load that copy. Then
# `pip wheel ./python` must make a platform wheel that holds the library,
# and that wheel must install and work in another environment once the
# sources and their build are gone. The sources are copied first, so the
# build leaves the tree as it was.
#
#   cmake -DSOURCE_DIR=<repository> -DWORK_DIR=<scratch> -DPYTHON=<interpreter>
#         -P run_python_pip_test.cmake

cmake_minimum_required(VERSION 3.18)

include("${CMAKE_CURRENT_LIST_DIR}/python_checks.cmake")
require_variables("python pip test" SOURCE_DIR WORK_DIR PYTHON)

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}/run")
file(COPY "${SOURCE_DIR}/" DESTINATION "${WORK_DIR}/source"
  PATTERN ".git" EXCLUDE PATTERN "build" EXCLUDE PATTERN "build-*" EXCLUDE
  PATTERN "results" EXCLUDE PATTERN "__pycache__" EXCLUDE PATTERN "*.egg-info" EXCLUDE)

set(venv "${WORK_DIR}/venv")
run_checked("python -m venv" "${PYTHON}" -m venv --system-site-packages --without-pip "${venv}")
set(python "${venv}/bin/python")
# pip builds libkeltra with CMake (whatever KELTRA_BUILD_LIBRARY the caller
# set), three jobs at a time.
set(build_env --unset=KELTRA_BUILD_LIBRARY CMAKE_BUILD_PARALLEL_LEVEL=3)

run_pip("pip install ./python" "${python}" "${build_env}" install --no-warn-script-location
  "${WORK_DIR}/source/python")

set(check [=[
import os, sys, numpy as np, keltra
package = os.path.dirname(keltra.__file__)
print(keltra.library_path)
assert keltra.library_path == os.path.join(package, "libkeltra.so.1"), (keltra.library_path, package)
assert package.startswith(sys.prefix), (package, sys.prefix)
y = keltra.convolve(np.ones(3, np.float32), np.ones(2, np.float32))
assert y.tolist() == [1, 2, 2, 1], y
assert os.path.isfile(os.path.join(package, "py.typed"))
assert keltra.library_version == keltra.__version__, (keltra.library_version, keltra.__version__)
]=])
check_import("${python}" "${WORK_DIR}/run" --unset=PYTHONPATH "${check}")
message(STATUS "pip-installed package loaded ${loaded}")

run_pip("pip wheel ./python" "${python}" "${build_env}" wheel --no-deps -w "${WORK_DIR}/wheels"
  "${WORK_DIR}/source/python")
file(GLOB wheels "${WORK_DIR}/wheels/keltra-*-py3-none-linux_*.whl")
list(LENGTH wheels count)
if(NOT count EQUAL 1)
  file(GLOB made "${WORK_DIR}/wheels/*")
  message(FATAL_ERROR "expected one keltra-*-py3-none-linux_*.whl, made: ${made}")
endif()
run_checked("listing the wheel" "${PYTHON}" -c
  "import sys, zipfile; names = zipfile.ZipFile(sys.argv[1]).namelist(); print(names); assert 'keltra/libkeltra.so.1' in names and 'keltra/py.typed' in names"
  "${wheels}")
message(STATUS "wheel ${wheels} holds the library")

# The wheel alone, as on another machine: no sources, no build tree.
file(REMOVE_RECURSE "${WORK_DIR}/source" "${venv}")
set(venv "${WORK_DIR}/venv-wheel")
run_checked("python -m venv" "${PYTHON}" -m venv --system-site-packages --without-pip "${venv}")
set(python "${venv}/bin/python")
run_pip("pip install the wheel" "${python}" "" install --no-deps --no-warn-script-location "${wheels}")
check_import("${python}" "${WORK_DIR}/run" --unset=PYTHONPATH "${check}")
message(STATUS "the wheel's package loaded ${loaded}")
