# Library tests: the kernels and pass-throughs (GoogleTest), the dynamic
# interface of libkeltra, and an install followed by two consumer builds.
# Every one carries the label "library" (the sanitizer and kissfft builds run
# `ctest -L library`), but for the configure tests at the end: they configure
# a fresh keltra of their own with default options, which comes out the same
# whatever the enclosing build, so they carry "configure" and run once.

find_package(Threads REQUIRED)

# keltra_add_library_gtest(<name> [THREADED <gtest filter>] [libraries...])
# builds <name>.cpp against keltra and registers each of its tests. Under
# ThreadSanitizer only tests that run code in more than one thread are built
# and run, those of THREADED's filter ("*": all of them); the others run in
# the calling thread alone, where it has nothing to check (the Release,
# AddressSanitizer and kissfft builds run every test).
function(keltra_add_library_gtest name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "THREADED" "")
  set(filter "*")
  if(KELTRA_SANITIZE STREQUAL "thread")
    if(NOT arg_THREADED)
      return()
    endif()
    set(filter "${arg_THREADED}")
  endif()
  add_executable(${name} ${name}.cpp)
  keltra_target_defaults(${name})
  target_link_libraries(${name} PRIVATE keltra::keltra GTest::gtest_main ${arg_UNPARSED_ARGUMENTS})
  gtest_discover_tests(${name} TEST_FILTER "${filter}" PROPERTIES LABELS library)
endfunction()

keltra_add_library_gtest(keltra_streaming_test)
keltra_add_library_gtest(keltra_kernels_test)
keltra_add_library_gtest(keltra_bad_arguments_test)
keltra_add_library_gtest(keltra_nonfinite_test THREADED "*ElmsNonFinite*:*SubnormalInput*")
keltra_add_library_gtest(keltra_blas_test ${CMAKE_DL_LIBS})
if(TARGET keltra_blas_test)
  target_compile_definitions(keltra_blas_test PRIVATE
    "KELTRA_TEST_OPENBLAS_DIR=\"${KELTRA_OPENBLAS_LIBRARY_DIR}\""
    "KELTRA_TEST_OPENBLAS_VARIANT=\"${KELTRA_OPENBLAS_VARIANT}\"")
endif()
keltra_add_library_gtest(keltra_concurrency_test THREADED "*" Threads::Threads)
keltra_add_library_gtest(fdaf_test THREADED "FdafThreads.*" Threads::Threads)
keltra_add_library_gtest(elms_test THREADED "*" Threads::Threads)
keltra_add_library_gtest(conv_test THREADED
  "Conv.LongFiltersGiveTheSameBitsWhateverThreadsTransformThem:Conv.ThreadsGiveTheBitsOfASerialRun"
  Threads::Threads)
keltra_add_library_gtest(keltra_version_test)
if(TARGET keltra_version_test)
  target_compile_definitions(keltra_version_test PRIVATE
    "KELTRA_TEST_PROJECT_VERSION=\"${PROJECT_VERSION}\"")
endif()
# ThreadSanitizer cannot follow a child that starts threads after a fork of
# a threaded process (it stops the child), which is what these tests check.
if(NOT KELTRA_SANITIZE STREQUAL "thread")
  keltra_add_library_gtest(fork_test Threads::Threads)
endif()
keltra_add_library_gtest(convm_test)
keltra_add_library_gtest(conv_swap_test)
keltra_add_library_gtest(conv_workers_test THREADED "*")

# Tests of code that runs in one thread; not in the ThreadSanitizer build.
if(NOT KELTRA_SANITIZE STREQUAL "thread")
# The exact LMS engine's internals: it runs only the fastest kernel of the
# processor, so this test compiles all of them in and checks each one the
# processor can run; and the choice of how many threads run a job.
add_executable(elms_internal_test elms_kernel_test.cpp elms_tuner_test.cpp
  "${PROJECT_SOURCE_DIR}/src/elms/elms_kernel_generic.cpp"
  "${PROJECT_SOURCE_DIR}/src/elms/elms_kernel_avx2.cpp"
  "${PROJECT_SOURCE_DIR}/src/elms/elms_kernel_avx512.cpp")
keltra_target_defaults(elms_internal_test)
target_link_libraries(elms_internal_test PRIVATE keltra_internal GTest::gtest_main)
gtest_discover_tests(elms_internal_test PROPERTIES LABELS library)
endif()

# The adaptive filter's parts on their own, fed made-up statistics.
add_executable(fdaf_parts_test fdaf_parts_test.cpp "${PROJECT_SOURCE_DIR}/src/fdaf/filter_pair.cpp"
  "${PROJECT_SOURCE_DIR}/src/fdaf/rails.cpp")
keltra_target_defaults(fdaf_parts_test)
target_link_libraries(fdaf_parts_test PRIVATE keltra_internal GTest::gtest_main)
gtest_discover_tests(fdaf_parts_test PROPERTIES LABELS library)

# The exact LMS engine's thread team on its own, and under an engine through
# the library.
add_executable(elms_team_test elms_team_test.cpp "${PROJECT_SOURCE_DIR}/src/elms/elms_team.cpp")
keltra_target_defaults(elms_team_test)
target_link_libraries(elms_team_test PRIVATE keltra::keltra keltra_internal GTest::gtest_main
  Threads::Threads)
gtest_discover_tests(elms_team_test PROPERTIES LABELS library)
# The engines' arrays, made again from the memory of released ones (under
# ThreadSanitizer, the test that shares them between threads).
add_executable(aligned_test aligned_test.cpp "${PROJECT_SOURCE_DIR}/src/common/aligned.cpp")
keltra_target_defaults(aligned_test)
target_link_libraries(aligned_test PRIVATE keltra_internal GTest::gtest_main Threads::Threads)
set(_aligned_filter "*")
if(KELTRA_SANITIZE STREQUAL "thread")
  set(_aligned_filter "AlignedArray.ThreadsNeverShareAMapping")
endif()
gtest_discover_tests(aligned_test TEST_FILTER "${_aligned_filter}" PROPERTIES LABELS library)
if(NOT KELTRA_SANITIZE STREQUAL "thread")
# The convolution engine's staged FFT against the seam's whole transforms.
list(TRANSFORM KELTRA_FFT_SOURCES PREPEND "${PROJECT_SOURCE_DIR}/src/" OUTPUT_VARIABLE _fft_sources)
add_executable(staged_fft_test staged_fft_test.cpp
  "${PROJECT_SOURCE_DIR}/src/fft/staged_fft.cpp" "${PROJECT_SOURCE_DIR}/src/common/aligned.cpp" ${_fft_sources})
keltra_target_defaults(staged_fft_test)
target_link_libraries(staged_fft_test PRIVATE keltra_internal keltra_fft GTest::gtest_main)
gtest_discover_tests(staged_fft_test PROPERTIES LABELS library)
endif()

# The whole engine built with each kernel in turn, through a select_kernel()
# of the test's own instead of the processor's choice.
set(_elms_dir "${PROJECT_SOURCE_DIR}/src/elms")
add_executable(elms_block_size_test elms_block_size_test.cpp
  ${_elms_dir}/elms.cpp ${_elms_dir}/elms_engine.cpp ${_elms_dir}/elms_team.cpp
  ${_elms_dir}/elms_correction.cpp "${PROJECT_SOURCE_DIR}/src/common/aligned.cpp"
  ${_elms_dir}/elms_kernel_generic.cpp ${_elms_dir}/elms_kernel_avx2.cpp
  ${_elms_dir}/elms_kernel_avx512.cpp)
keltra_target_defaults(elms_block_size_test)
target_include_directories(elms_block_size_test PRIVATE
  "${PROJECT_SOURCE_DIR}/include" "${PROJECT_BINARY_DIR}/include")
target_link_libraries(elms_block_size_test PRIVATE keltra_internal GTest::gtest_main Threads::Threads)
gtest_discover_tests(elms_block_size_test PROPERTIES LABELS library)

# Exported names, SONAME and the OpenBLAS dependency of the built library.
if(NOT CMAKE_READELF)
  find_program(CMAKE_READELF readelf)
endif()
add_test(NAME keltra_symbols
  COMMAND "${CMAKE_COMMAND}"
    "-DLIBRARY=$<TARGET_FILE:keltra>" "-DNM=${CMAKE_NM}" "-DREADELF=${CMAKE_READELF}"
    -P "${CMAKE_CURRENT_SOURCE_DIR}/keltra_symbols_test.cmake")
set_tests_properties(keltra_symbols PROPERTIES LABELS library)

# Install into a scratch prefix inside this build and consume the result
# through find_package and through pkg-config. Not in sanitizer builds: the
# consumers are built without the sanitizer runtime the library then needs.
if(KELTRA_INSTALL AND NOT KELTRA_SANITIZE)
  find_program(KELTRA_PKG_CONFIG NAMES pkg-config pkgconf)
  add_test(NAME keltra_install
    COMMAND "${CMAKE_COMMAND}"
      "-DBUILD_DIR=${CMAKE_BINARY_DIR}"
      "-DCONFIG=$<CONFIG>"
      "-DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/keltra_install_test"
      "-DSOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR}/install"
      "-DLIBDIR=${CMAKE_INSTALL_LIBDIR}"
      "-DINCLUDEDIR=${CMAKE_INSTALL_INCLUDEDIR}"
      "-DVERSION=${PROJECT_VERSION}"
      "-DC_COMPILER=${CMAKE_C_COMPILER}"
      "-DGENERATOR=${CMAKE_GENERATOR}"
      "-DPKG_CONFIG=${KELTRA_PKG_CONFIG}"
      -P "${CMAKE_CURRENT_SOURCE_DIR}/install/run_install_test.cmake")
  set_tests_properties(keltra_install PROPERTIES LABELS library)
endif()

# A BLAS with 32-bit integers behind the 64-bit header is refused at
# configure time.
add_test(NAME keltra_rejects_lp64_blas
  COMMAND "${CMAKE_COMMAND}"
    "-DSOURCE_DIR=${PROJECT_SOURCE_DIR}"
    "-DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/keltra_blas_probe_test"
    "-DC_COMPILER=${CMAKE_C_COMPILER}"
    "-DGENERATOR=${CMAKE_GENERATOR}"
    -P "${CMAKE_CURRENT_SOURCE_DIR}/blas_probe/run_blas_probe_test.cmake")
set_tests_properties(keltra_rejects_lp64_blas PROPERTIES LABELS configure)

# ILP64 BLAS libraries laid out as other systems ship them, with and without
# the 64_ symbol suffix, are found, probed and called.
add_test(NAME keltra_finds_ilp64_blas
  COMMAND "${CMAKE_COMMAND}"
    "-DSOURCE_DIR=${PROJECT_SOURCE_DIR}"
    "-DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/keltra_ilp64_layouts_test"
    "-DC_COMPILER=${CMAKE_C_COMPILER}"
    "-DGENERATOR=${CMAKE_GENERATOR}"
    "-DNM=${CMAKE_NM}"
    "-DVERSION=${PROJECT_VERSION}"
    -P "${CMAKE_CURRENT_SOURCE_DIR}/blas_probe/run_ilp64_layouts_test.cmake")
set_tests_properties(keltra_finds_ilp64_blas PROPERTIES LABELS configure)

# The echo canceller: its C interface, and each of its parts on made-up
# inputs (the parts are internal: the objects linked in).
keltra_add_library_gtest(aec_test)
if(NOT KELTRA_SANITIZE STREQUAL "thread")
  set(_aec_dir "${PROJECT_SOURCE_DIR}/src/aec")
  add_executable(aec_parts_test aec_parts_test.cpp
    ${_aec_dir}/high_pass.cpp ${_aec_dir}/delay_estimator.cpp ${_aec_dir}/erle_estimator.cpp
    ${_aec_dir}/residual_echo_suppressor.cpp ${_aec_dir}/comfort_noise.cpp
    ${_aec_dir}/drift_estimator.cpp ${_aec_dir}/fractional_resampler.cpp
    "${PROJECT_SOURCE_DIR}/src/common/aligned.cpp" ${_fft_sources})
  keltra_target_defaults(aec_parts_test)
  target_link_libraries(aec_parts_test PRIVATE keltra_internal keltra_fft GTest::gtest_main)
  gtest_discover_tests(aec_parts_test PROPERTIES LABELS library)
endif()

# The spectrum loops built here without optimisation (see the test's head).
add_executable(split_spectrum_test split_spectrum_test.cpp
  "${PROJECT_SOURCE_DIR}/src/fft/split_spectrum.cpp" "${PROJECT_SOURCE_DIR}/src/common/aligned.cpp")
keltra_target_defaults(split_spectrum_test)
# Built as the library builds these loops (contraction allowed, wide
# vectors internal), but unoptimised.
target_compile_options(split_spectrum_test PRIVATE -O0 -ffp-contract=fast -Wno-psabi)
target_link_libraries(split_spectrum_test PRIVATE keltra_internal keltra_fft GTest::gtest_main
  Threads::Threads)
gtest_discover_tests(split_spectrum_test PROPERTIES LABELS library)
