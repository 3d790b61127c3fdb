# What the Python install tests share: pip run offline, and importing the
# installed package as a user would.

include("${CMAKE_CURRENT_LIST_DIR}/../install/script_checks.cmake")

# Runs `python -m pip <command> <arguments...>` offline: no package index
# (and none of the caller's index or build settings), no version check;
# pip builds in its isolated environment, as a user's plain command does.
# env is a list of cmake -E env settings for it (may be empty).
function(run_pip what python env command)
  run_checked("${what}" "${CMAKE_COMMAND}" -E env --unset=PIP_INDEX_URL --unset=PIP_EXTRA_INDEX_URL
    --unset=PIP_NO_BUILD_ISOLATION --unset=PIP_FIND_LINKS ${env}
    "${python}" -m pip ${command} --no-index --disable-pip-version-check ${ARGN})
endfunction()

# Runs the Python code `check`, which imports keltra and prints
# keltra.library_path and nothing else, with python from the folder dir:
# with no LD_LIBRARY_PATH, KELTRA_LIBRARY, user site folder or bytecode
# files, and the cmake -E env settings in the list env. The path is left in
# loaded.
function(check_import python dir env check)
  # A file, not -c: cmake -E chdir joins its arguments into one command line.
  file(WRITE "${dir}/check.py" "${check}")
  run_checked("importing the installed package"
    "${CMAKE_COMMAND}" -E chdir "${dir}"
    "${CMAKE_COMMAND}" -E env --unset=LD_LIBRARY_PATH --unset=KELTRA_LIBRARY ${env}
      PYTHONNOUSERSITE=1 PYTHONDONTWRITEBYTECODE=1
    "${python}" check.py)
  string(STRIP "${run_output}" path)
  set(loaded "${path}" PARENT_SCOPE)
endfunction()
