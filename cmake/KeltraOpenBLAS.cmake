# Locates the 64-bit-integer (ILP64) OpenBLAS the library is built on and
# provides it as the imported target keltra_openblas.
#
# Debian installs its serial, pthread and openmp builds side by side, each in
# its own folder, and points the loader's default libopenblas64.so.0 at one of
# them through the alternatives system. The library records the folder of the
# variant chosen here in its RUNPATH, so the variant that was measured is the
# one that runs, whatever the alternatives say.

set(_keltra_blas_variant_dir "openblas64-${KELTRA_OPENBLAS_VARIANT}")

find_path(KELTRA_OPENBLAS_INCLUDE_DIR cblas.h
  HINTS
    "/usr/include/${CMAKE_LIBRARY_ARCHITECTURE}/${_keltra_blas_variant_dir}"
    "/usr/include/${_keltra_blas_variant_dir}"
  NO_DEFAULT_PATH
  DOC "Folder of the cblas.h of the ILP64 OpenBLAS")

find_library(KELTRA_OPENBLAS_LIBRARY
  NAMES openblas64 libopenblas64.so.0
  HINTS
    "/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/${_keltra_blas_variant_dir}"
    "/usr/lib/${_keltra_blas_variant_dir}"
  NO_DEFAULT_PATH
  DOC "The ILP64 OpenBLAS shared library")

if(NOT KELTRA_OPENBLAS_INCLUDE_DIR OR NOT KELTRA_OPENBLAS_LIBRARY)
  message(FATAL_ERROR
    "keltra: no 64-bit-integer OpenBLAS (variant '${KELTRA_OPENBLAS_VARIANT}') found.\n"
    "On Debian install it with:\n"
    "  apt-get install libopenblas64-${KELTRA_OPENBLAS_VARIANT}-dev\n"
    "or point KELTRA_OPENBLAS_INCLUDE_DIR and KELTRA_OPENBLAS_LIBRARY at another ILP64 build.")
endif()

# The header alone could claim 64-bit integers over a library that has 32, so
# the check runs a call that tells the two apart: a length whose low 32 bits
# read 3 but which is negative as a 64-bit integer. An ILP64 BLAS sums no
# elements and returns 0; an LP64 one sums three.
# The result is kept per library, so pointing the build at another BLAS later
# checks that one too.
if(NOT KELTRA_OPENBLAS_ILP64_CHECKED STREQUAL KELTRA_OPENBLAS_LIBRARY)
  set(_keltra_probe_dir "${CMAKE_CURRENT_BINARY_DIR}/keltra_blas_probe")
  file(WRITE "${_keltra_probe_dir}/probe.c" [=[
#include <cblas.h>
#include <stdint.h>
int main(void) {
  static const float v[3] = {1.0f, 2.0f, 3.0f};
  if (sizeof(blasint) != 8) return 2;
  blasint n = (blasint)(int64_t)(uint64_t)0xFFFFFFFF00000003ull;
  return cblas_sdot(n, v, 1, v, 1) == 0.0f ? 0 : 3;
}
]=])
  try_run(_keltra_probe_run _keltra_probe_compiled
    "${_keltra_probe_dir}/build" "${_keltra_probe_dir}/probe.c"
    CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${KELTRA_OPENBLAS_INCLUDE_DIR}"
    LINK_LIBRARIES "${KELTRA_OPENBLAS_LIBRARY}"
    COMPILE_OUTPUT_VARIABLE _keltra_probe_log)
  if(_keltra_probe_compiled AND _keltra_probe_run EQUAL 0)
    set(KELTRA_OPENBLAS_ILP64_CHECKED "${KELTRA_OPENBLAS_LIBRARY}" CACHE INTERNAL "")
  else()
    if(NOT _keltra_probe_compiled)
      set(_keltra_probe_log "The probe did not build:\n${_keltra_probe_log}")
    else()
      set(_keltra_probe_log "")
    endif()
    message(FATAL_ERROR
      "keltra: the BLAS at ${KELTRA_OPENBLAS_LIBRARY} (header in ${KELTRA_OPENBLAS_INCLUDE_DIR}) "
      "does not have 64-bit integers (probe compiled: ${_keltra_probe_compiled}, "
      "exit status: ${_keltra_probe_run}). keltra needs an ILP64 OpenBLAS such as "
      "Debian's libopenblas64-${KELTRA_OPENBLAS_VARIANT}-dev.\n${_keltra_probe_log}")
  endif()
endif()

get_filename_component(KELTRA_OPENBLAS_LIBRARY_DIR "${KELTRA_OPENBLAS_LIBRARY}" DIRECTORY)
message(STATUS "keltra: OpenBLAS (ILP64, ${KELTRA_OPENBLAS_VARIANT}): ${KELTRA_OPENBLAS_LIBRARY}")

add_library(keltra_openblas SHARED IMPORTED)
set_target_properties(keltra_openblas PROPERTIES
  IMPORTED_LOCATION "${KELTRA_OPENBLAS_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${KELTRA_OPENBLAS_INCLUDE_DIR}")
