# End-to-end tests of the command-line tool: pytest drives the built keltra
# program on WAV files it writes and checks what comes back against SciPy.
# One test per file, label "tools". Not in sanitizer builds (the tests do not
# expect the sanitizer's messages on standard error).

if(NOT KELTRA_SANITIZE)
  execute_process(
    COMMAND "${KELTRA_PYTHON}" -c "import numpy, scipy, pytest"
    RESULT_VARIABLE keltra_tools_python_check OUTPUT_QUIET ERROR_VARIABLE keltra_tools_python_error)
  if(NOT keltra_tools_python_check EQUAL 0)
    message(FATAL_ERROR
      "${KELTRA_PYTHON} cannot import what the tool's tests need:\n${keltra_tools_python_error}\n"
      "Run scripts/install_deps.sh, point KELTRA_PYTHON at another interpreter, "
      "or configure with -DKELTRA_BUILD_TOOLS=OFF.")
  endif()

  foreach(area convolve cancel_echo tool_errors)
    add_test(NAME keltra_tool_${area}
      COMMAND "${KELTRA_PYTHON}" -B -m pytest -q -rs -p no:cacheprovider
        "${CMAKE_CURRENT_SOURCE_DIR}/tools/test_${area}.py")
    set_tests_properties(keltra_tool_${area} PROPERTIES
      LABELS tools
      ENVIRONMENT "KELTRA_TOOL=$<TARGET_FILE:keltra_tool>;KELTRA_VERSION=${PROJECT_VERSION};KELTRA_MAN_PAGE=${PROJECT_SOURCE_DIR}/tools/keltra/keltra.1")
  endforeach()
endif()
