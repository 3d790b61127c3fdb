# The one-command install: `pip install ./python`, offline and with no other
# flag, in a scratch virtual environment of Debian's interpreter
# (--system-site-packages, where numpy and cffi come from) builds libkeltra
# with CMake through the package's own build backend and puts it, with the
# libraries it links, in the package; the package, imported from a folder
# outside the sources with nothing set in the environment, must load that
# copy. Then `pip wheel ./python` must make a platform wheel that carries
# its shared libraries (check_wheel.py: every NEEDED entry inside the wheel
# or a C/C++ runtime, RUNPATH $ORIGIN, the licences), and that wheel must
# install and work in another environment once the sources and their
# build are gone, loading OpenBLAS and FFTW from the package. Last, the
# same `pip install ./python` in a venv of each other CPython 3.9+ given
# (the oldest and the newest): it must install there; numpy and cffi come
# from wherever that interpreter's user gets them, so offline they are not
# installed (--no-deps) and the package is imported there only if that
# interpreter has them. The sources are copied first, so the build leaves
# the tree as it was.
#
#   cmake -DSOURCE_DIR=<repository> -DWORK_DIR=<scratch> -DPYTHON=<interpreter>
#         [-DOTHER_PYTHONS=<interpreters>] -P run_python_pip_test.cmake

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
# pip builds libkeltra with CMake (whatever KELTRA_* build settings the
# caller has), three jobs at a time.
set(build_env --unset=KELTRA_BUILD_LIBRARY --unset=KELTRA_LIBRARY_FILE
  --unset=KELTRA_BUNDLE_DEPENDENCIES --unset=KELTRA_CMAKE_ARGS CMAKE_BUILD_PARALLEL_LEVEL=3)

run_pip("pip install ./python" "${python}" "${build_env}" install --no-warn-script-location
  "${WORK_DIR}/source/python")

# The libraries keltra brings (OpenBLAS, FFTW, ...) must be the package's
# copies, unless the process had a library of that name loaded already
# (numpy's Fortran runtime, say), which the loader then shares.
set(check [=[
import os, sys
def mapped():
    with open("/proc/self/maps") as maps:
        return {line.split()[-1] for line in maps if ".so" in line.split()[-1]}
import numpy as np
before = {os.path.basename(p) for p in mapped()}
import keltra
package = os.path.dirname(keltra.__file__)
print(keltra.library_path)
assert keltra.library_path == os.path.join(package, "libkeltra.so.1"), (keltra.library_path, package)
assert package.startswith(sys.prefix), (package, sys.prefix)
y = keltra.convolve(np.ones(3, np.float32), np.ones(2, np.float32))
assert y.tolist() == [1, 2, 2, 1], y
assert keltra.sdot(np.arange(4), np.arange(4)) == 14
assert os.path.isfile(os.path.join(package, "py.typed"))
assert keltra.library_version == keltra.__version__, (keltra.library_version, keltra.__version__)
bundled = {f for f in os.listdir(package) if ".so." in f and not f.endswith(".version")}
for path in mapped():
    name = os.path.basename(path)
    if name in bundled and name not in before:
        assert os.path.dirname(os.path.realpath(path)) == os.path.realpath(package), (path, package)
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
run_checked("checking the wheel's libraries" "${PYTHON}" "${CMAKE_CURRENT_LIST_DIR}/check_wheel.py"
  "${wheels}")
message(STATUS "wheel ${wheels}:\n${run_output}")

# Other interpreters: each 3.9+ one given, the oldest and the newest.
set(others "")
foreach(other IN LISTS OTHER_PYTHONS)
  execute_process(COMMAND "${other}" -c
      "import sys; assert sys.version_info >= (3, 9); print('%d.%03d' % sys.version_info[:2])"
    OUTPUT_VARIABLE version OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc ERROR_QUIET)
  if(rc EQUAL 0)
    list(APPEND others "${version}|${other}")
  endif()
endforeach()
list(SORT others)
list(LENGTH others count)
if(count GREATER 2)
  list(GET others 0 first)
  list(GET others -1 last)
  set(others "${first}" "${last}")
endif()
if(NOT others)
  message(STATUS "no other CPython 3.9+ among '${OTHER_PYTHONS}': that part is skipped")
endif()
foreach(entry IN LISTS others)
  string(REGEX REPLACE "^[^|]*\\|" "" other "${entry}")
  string(MAKE_C_IDENTIFIER "${entry}" name)
  set(other_venv "${WORK_DIR}/venv-${name}")
  run_checked("python -m venv (${other})" "${other}" -m venv "${other_venv}")
  run_pip("pip install ./python with ${other}" "${other_venv}/bin/python" "${build_env}" install
    --no-deps --no-warn-script-location "${WORK_DIR}/source/python")
  execute_process(COMMAND "${other_venv}/bin/python" -c "import numpy, cffi"
    RESULT_VARIABLE has_numpy OUTPUT_QUIET ERROR_QUIET)
  if(has_numpy EQUAL 0)
    check_import("${other_venv}/bin/python" "${WORK_DIR}/run" --unset=PYTHONPATH "${check}")
    message(STATUS "${other}: installed, and the package loaded ${loaded}")
  else()
    file(GLOB_RECURSE installed "${other_venv}/lib/*/libkeltra.so.1")
    if(NOT installed MATCHES "/site-packages/keltra/libkeltra\\.so\\.1")
      message(FATAL_ERROR "${other}: pip installed no keltra/libkeltra.so.1 in ${other_venv}")
    endif()
    message(STATUS "${other}: installed (${installed}); not imported: that interpreter has "
      "no numpy or cffi, and offline none can be fetched")
  endif()
endforeach()

# The wheel alone, as on another machine: no sources, no build tree.
file(REMOVE_RECURSE "${WORK_DIR}/source" "${venv}")
set(venv "${WORK_DIR}/venv-wheel")
run_checked("python -m venv" "${PYTHON}" -m venv --system-site-packages --without-pip "${venv}")
set(python "${venv}/bin/python")
run_pip("pip install the wheel" "${python}" "" install --no-deps --no-warn-script-location "${wheels}")
check_import("${python}" "${WORK_DIR}/run" --unset=PYTHONPATH "${check}")
message(STATUS "the wheel's package loaded ${loaded}")
