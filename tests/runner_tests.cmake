# End-to-end tests of scripts/run_benchmarks.sh on the fixture builds of the
# programs (and on fake programs that fail); tests/runner_test.sh holds
# the cases.
set(KELTRA_RUNNER_TEST_CASES end_to_end failures interrupt_rerun unwritable_results usage
  full_disk signals report_signal build_lock)

foreach(case IN LISTS KELTRA_RUNNER_TEST_CASES)
  add_test(NAME runner.${case}
    COMMAND bash "${CMAKE_CURRENT_SOURCE_DIR}/runner_test.sh" ${case}
            "${PROJECT_SOURCE_DIR}/scripts/run_benchmarks.sh"
            "$<TARGET_FILE_DIR:fir_filter_fixture>" _fixture
            ${KELTRA_FIXTURE_LOOP} ${KELTRA_OPENBLAS_VARIANT})
  # The timeout only guards against a hang; nothing here depends on timing.
  set_tests_properties(runner.${case} PROPERTIES
    LABELS runner
    SKIP_RETURN_CODE 77
    TIMEOUT 300)
endforeach()
