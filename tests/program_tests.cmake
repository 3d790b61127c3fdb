# Tests of the benchmark programs: their shared routines, end-to-end
# runs of the small fixture builds, and one run of the full-size programs.
# Every test here carries the label "programs"; the full-size run also
# "full", so that `ctest -LE full` skips its half minute or more.

find_package(Threads REQUIRED)

# Helpers for driving a program through its standard streams and for
# modelling its output independently.
add_library(programs_test_support STATIC
  support/process.cpp
  support/console_protocol.cpp
  support/dump_format.cpp
  support/reference_model.cpp)
keltra_target_defaults(programs_test_support)
target_include_directories(programs_test_support PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}")
target_link_libraries(programs_test_support PUBLIC GTest::gtest)

# The in-program routines and the generator, compiled as the programs compile
# them (keltra_target_defaults: no FMA contraction).
add_executable(programs_unit_tests
  filters_test.cpp
  random_test.cpp
  "${KELTRA_BENCH_DIR}/common/filters.cpp"
  "${KELTRA_BENCH_DIR}/common/random.cpp")
keltra_target_defaults(programs_unit_tests)
target_include_directories(programs_unit_tests PRIVATE "${KELTRA_BENCH_DIR}")
target_link_libraries(programs_unit_tests PRIVATE GTest::gtest_main)
gtest_discover_tests(programs_unit_tests PROPERTIES LABELS programs)

add_executable(programs_e2e_tests programs_test.cpp)
keltra_target_defaults(programs_e2e_tests)
target_link_libraries(programs_e2e_tests PRIVATE programs_test_support keltra::keltra GTest::gtest_main)
# <PROGRAM>_PATH for every listed program (bench/CMakeLists.txt reads the list).
set(_fixture_paths)
set(_fixtures)
set(_full_paths)
foreach(program IN LISTS KELTRA_PROGRAMS)
  string(TOUPPER "${program}" macro)
  list(APPEND _fixture_paths "${macro}_PATH=\"$<TARGET_FILE:${program}_fixture>\"")
  list(APPEND _fixtures ${program}_fixture)
  list(APPEND _full_paths "${macro}_PATH=\"$<TARGET_FILE:${program}>\"")
endforeach()
target_compile_definitions(programs_e2e_tests PRIVATE
  FIXTURE_TAP=${KELTRA_FIXTURE_TAP}
  FIXTURE_LOOP=${KELTRA_FIXTURE_LOOP}
  ${_fixture_paths}
  "KELTRA_LIBRARY_PATH=\"$<TARGET_SONAME_FILE:keltra>\""
  "KELTRA_SONAME=\"$<TARGET_SONAME_FILE_NAME:keltra>\""
  "INSTALL_LIBDIR=\"${CMAKE_INSTALL_LIBDIR}\"")
add_dependencies(programs_e2e_tests ${_fixtures})
gtest_discover_tests(programs_e2e_tests NO_PRETTY_VALUES PROPERTIES LABELS programs TIMEOUT 120)

# The shipped programs at full size, each run once per test run: one test
# binary under one CTest test, its cases sharing the runs.
add_executable(programs_full_test programs_full_test.cpp)
keltra_target_defaults(programs_full_test)
target_link_libraries(programs_full_test PRIVATE
  programs_test_support GTest::gtest_main Threads::Threads)
target_compile_definitions(programs_full_test PRIVATE ${_full_paths})
add_dependencies(programs_full_test ${KELTRA_PROGRAMS})
add_test(NAME programs_full COMMAND programs_full_test)
set_tests_properties(programs_full PROPERTIES TIMEOUT 600 LABELS "programs;full")
