# keltra builds on ILP64 BLAS libraries found in the ways other systems ship
# them, with and without the "64_" symbol suffix, and its calls reach them:
#
#   plain names,    KELTRA_OPENBLAS_LIBRARY given     configure, build, run
#   suffixed names, OpenBLAS64_DIR (package config)   configure, build, run
#   suffixed names, pkg-config openblas64             configure
#
# Inputs: SOURCE_DIR (the project), WORK_DIR, C_COMPILER, GENERATOR, NM,
# VERSION (the project version the header must carry).

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

function(check_ok result what)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${what} failed (${result}):\n${ARGN}")
  endif()
endfunction()

# stand_in(<folder> <file name> <suffix>) builds a stand-in BLAS there.
function(stand_in dir name suffix)
  file(MAKE_DIRECTORY "${dir}/lib" "${dir}/include")
  file(WRITE "${dir}/include/cblas.h" "/* stand-in: keltra needs no cblas.h */\n")
  execute_process(
    COMMAND "${C_COMPILER}" -shared -fPIC "-DSUFFIX=${suffix}" -Wl,-soname,${name}
      -o "${dir}/lib/${name}" "${CMAKE_CURRENT_LIST_DIR}/ilp64_blas.c" -lm
    RESULT_VARIABLE rc ERROR_VARIABLE err)
  check_ok("${rc}" "building the stand-in ${name}" "${err}")
endfunction()

# configure(<case> <args>...) configures the library alone in WORK_DIR/<case>.
function(configure case)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${WORK_DIR}/${case}" -G "${GENERATOR}"
      -DKELTRA_BUILD_PROGRAMS=OFF -DKELTRA_BUILD_TESTS=OFF -DCMAKE_INSTALL_LIBDIR=lib ${ARGN}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  check_ok("${rc}" "configuring ${case}" "${out}\n${err}")
  set(configure_output "${out}" PARENT_SCOPE)
endfunction()

# expect_found(<case> <library> <suffix>) checks what the configure step chose.
function(expect_found case library suffix)
  file(STRINGS "${WORK_DIR}/${case}/CMakeCache.txt" lib REGEX "^KELTRA_OPENBLAS_LIBRARY:")
  file(STRINGS "${WORK_DIR}/${case}/CMakeCache.txt" sfx REGEX "^KELTRA_OPENBLAS_SUFFIX:")
  if(NOT lib MATCHES "=${library}$" OR NOT sfx STREQUAL "KELTRA_OPENBLAS_SUFFIX:INTERNAL=${suffix}")
    message(FATAL_ERROR "${case}: found '${lib}', '${sfx}'; expected ${library}, suffix '${suffix}'")
  endif()
endfunction()

# build_and_run(<case> <suffix>) builds libkeltra, checks which BLAS names it
# imports, and runs a consumer that must reach the stand-in.
function(build_and_run case suffix)
  set(build "${WORK_DIR}/${case}")
  execute_process(COMMAND ${CMAKE_COMMAND} --build "${build}" --target keltra
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  check_ok("${rc}" "building ${case}" "${out}\n${err}")

  execute_process(COMMAND "${NM}" -D --undefined-only "${build}/lib/libkeltra.so"
    OUTPUT_VARIABLE undefined RESULT_VARIABLE rc)
  check_ok("${rc}" "nm")
  foreach(fn cblas_sdot cblas_saxpy cblas_sscal cblas_sasum cblas_snrm2 cblas_scopy
             openblas_get_num_procs openblas_get_num_threads openblas_set_num_threads)
    if(NOT undefined MATCHES "[ \n]${fn}${suffix}\n")
      message(FATAL_ERROR "${case}: libkeltra does not import ${fn}${suffix}:\n${undefined}")
    endif()
  endforeach()

  execute_process(
    COMMAND "${C_COMPILER}" -o "${build}/consumer" "${CMAKE_CURRENT_LIST_DIR}/consumer.c"
      "-I${SOURCE_DIR}/include" "-I${build}/include" "${build}/lib/libkeltra.so" "-Wl,-rpath,${build}/lib"
    RESULT_VARIABLE rc ERROR_VARIABLE err)
  check_ok("${rc}" "building the consumer of ${case}" "${err}")
  execute_process(COMMAND "${build}/consumer" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  check_ok("${rc}" "running the consumer of ${case}" "${out}${err}")
  if(NOT out STREQUAL "procs=77 threads=3 fir=1234 version=${VERSION}\n")
    message(FATAL_ERROR "${case}: the consumer printed '${out}'")
  endif()
endfunction()

set(plain "${WORK_DIR}/plain")
set(suffixed "${WORK_DIR}/suffixed")
stand_in("${plain}" libilp64blas.so "")
stand_in("${suffixed}" libopenblas64_.so 64_)

# A user-given library, plain names.
configure(given "-DKELTRA_OPENBLAS_LIBRARY=${plain}/lib/libilp64blas.so")
expect_found(given "${plain}/lib/libilp64blas.so" "")
build_and_run(given "")

# A package config named by OpenBLAS64_DIR, suffixed names.
file(WRITE "${suffixed}/cmake/OpenBLAS64Config.cmake"
  "set(OpenBLAS64_LIBRARIES \"${suffixed}/lib/libopenblas64_.so\")\n"
  "set(OpenBLAS64_INCLUDE_DIRS \"${suffixed}/include\")\n")
configure(package "-DOpenBLAS64_DIR=${suffixed}/cmake")
expect_found(package "${suffixed}/lib/libopenblas64_.so" 64_)
build_and_run(package 64_)

# pkg-config, suffixed names. The package search, which would find the
# system's own OpenBLAS64 first, is switched off the standard way.
file(WRITE "${suffixed}/pkgconfig/openblas64.pc"
  "libdir=${suffixed}/lib\nincludedir=${suffixed}/include\n"
  "Name: openblas64\nDescription: stand-in\nVersion: 0.3.99\n"
  "Libs: -L\${libdir} -lopenblas64_\nCflags: -I\${includedir}\n")
set(ENV{PKG_CONFIG_PATH} "${suffixed}/pkgconfig")
configure(pkgconfig -DKELTRA_OPENBLAS_VARIANT=any -DCMAKE_DISABLE_FIND_PACKAGE_OpenBLAS64=ON)
expect_found(pkgconfig "${suffixed}/lib/libopenblas64_.so" 64_)

file(REMOVE_RECURSE "${WORK_DIR}")
