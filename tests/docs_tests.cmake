# The documentation site (docs/): built from scratch with Sphinx, warnings
# as errors, and checked for a reference entry of every public C function
# and Python name (docs/build_docs.py). The Python reference imports the
# package from the source tree with this build's library, as the Python
# tests do. Skipped, with a message, only where Sphinx is not installed
# (scripts/install_deps.sh installs it). Label "docs".
# Not in sanitizer builds: an interpreter cannot load a library built with
# the sanitizer runtime.

if(NOT KELTRA_SANITIZE)
  add_test(NAME docs_site
    COMMAND "${KELTRA_PYTHON}" -B "${PROJECT_SOURCE_DIR}/docs/build_docs.py"
      "${CMAKE_CURRENT_BINARY_DIR}/docs")
  set_tests_properties(docs_site PROPERTIES
    LABELS docs
    SKIP_RETURN_CODE 77
    TIMEOUT 300
    ENVIRONMENT "KELTRA_LIBRARY=$<TARGET_SONAME_FILE:keltra>;PYTHONPATH=${PROJECT_SOURCE_DIR}/python;PYTHONDONTWRITEBYTECODE=1")
endif()

# The README's C start, compiled against this build and run.
if(NOT KELTRA_SANITIZE)
  add_test(NAME docs_readme_c_start
    COMMAND "${CMAKE_COMMAND}"
      "-DREADME=${PROJECT_SOURCE_DIR}/README.md"
      "-DCC=${CMAKE_C_COMPILER}"
      "-DINCLUDE_DIRS=${PROJECT_SOURCE_DIR}/include|${PROJECT_BINARY_DIR}/include"
      "-DLIBRARY=$<TARGET_FILE:keltra>"
      "-DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/docs_readme_c"
      -P "${CMAKE_CURRENT_SOURCE_DIR}/docs/run_readme_c_test.cmake")
  set_tests_properties(docs_readme_c_start PROPERTIES LABELS docs)
endif()
