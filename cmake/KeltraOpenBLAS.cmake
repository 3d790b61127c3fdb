# Locates the 64-bit-integer (ILP64) OpenBLAS the library is built on and
# provides it as the imported target keltra_openblas, its folder as
# KELTRA_OPENBLAS_LIBRARY_DIR and the suffix of its symbol names as
# KELTRA_OPENBLAS_SUFFIX (empty, or "64_" as Fedora's openblas64_ and
# conda-forge build it).
#
# Where it looks; the first that gives a library wins:
#  1. KELTRA_OPENBLAS_LIBRARY, the library file named by the user (with
#     KELTRA_OPENBLAS_INCLUDE_DIR, the folder of its cblas.h, if wanted).
#  2. OpenBLAS64_DIR, as a CMake or environment variable: the folder of an
#     OpenBLAS64Config.cmake (find_package(OpenBLAS64 CONFIG)).
#  3. Debian's layout. Debian installs its serial, pthread and openmp builds
#     side by side, each in its own folder, and points the loader's default
#     libopenblas64.so.0 at one of them through the alternatives system. The
#     folder of KELTRA_OPENBLAS_VARIANT is taken; the library records it in
#     its RUNPATH, so the variant that was measured is the one that runs,
#     whatever the alternatives say. The variant "any" skips this step.
#  4. find_package(OpenBLAS64 CONFIG) in CMake's usual places
#     (CMAKE_PREFIX_PATH, ...).
#  5. pkg-config openblas64.
#
# keltra declares the OpenBLAS functions it calls itself (src/ring/openblas_api.h)
# and needs no cblas.h. Two probes run against the library found: a link with
# and without the suffix tells which names it exports, and a call that tells
# 32-bit from 64-bit integers refuses an LP64 build.

if(NOT KELTRA_OPENBLAS_VARIANT MATCHES "^(serial|pthread|openmp|any)$")
  message(FATAL_ERROR
    "keltra: KELTRA_OPENBLAS_VARIANT is '${KELTRA_OPENBLAS_VARIANT}'; "
    "it must be serial, pthread, openmp (Debian's builds) or any")
endif()

# keltra_openblas_from_package(<prefix>) takes the library and include folder
# of a loaded OpenBLAS package config, which names its variables
# OpenBLAS64_* or, as Debian's and OpenBLAS's own do, OpenBLAS_*.
macro(keltra_openblas_from_package how)
  foreach(_keltra_pkg OpenBLAS64 OpenBLAS)
    if(NOT _keltra_blas_library AND ${_keltra_pkg}_LIBRARIES)
      list(GET ${_keltra_pkg}_LIBRARIES 0 _keltra_blas_library)
      if(${_keltra_pkg}_INCLUDE_DIRS)
        list(GET ${_keltra_pkg}_INCLUDE_DIRS 0 _keltra_blas_include)
      endif()
    endif()
  endforeach()
  foreach(_keltra_target OpenBLAS64::OpenBLAS OpenBLAS::OpenBLAS)
    if(NOT _keltra_blas_library AND TARGET ${_keltra_target})
      get_target_property(_keltra_blas_library ${_keltra_target} LOCATION)
      get_target_property(_keltra_blas_include ${_keltra_target} INTERFACE_INCLUDE_DIRECTORIES)
    endif()
  endforeach()
  if(_keltra_blas_library)
    set(_keltra_blas_how "${how}")
  endif()
endmacro()

# A library found by the search below for another variant (or layout) is
# searched for anew when KELTRA_OPENBLAS_VARIANT changes; one the user named
# stays.
if(KELTRA_OPENBLAS_LIBRARY AND KELTRA_OPENBLAS_LIBRARY STREQUAL KELTRA_OPENBLAS_CHECKED
   AND NOT KELTRA_OPENBLAS_FOUND_BY STREQUAL "KELTRA_OPENBLAS_LIBRARY"
   AND NOT KELTRA_OPENBLAS_SEARCHED_FOR STREQUAL KELTRA_OPENBLAS_VARIANT)
  set(KELTRA_OPENBLAS_LIBRARY "" CACHE FILEPATH "" FORCE)
  set(KELTRA_OPENBLAS_INCLUDE_DIR "" CACHE PATH "" FORCE)
endif()

set(_keltra_blas_library "")
set(_keltra_blas_include "")
set(_keltra_blas_how "")

if(KELTRA_OPENBLAS_LIBRARY)
  set(_keltra_blas_library "${KELTRA_OPENBLAS_LIBRARY}")
  set(_keltra_blas_include "${KELTRA_OPENBLAS_INCLUDE_DIR}")
  set(_keltra_blas_how "KELTRA_OPENBLAS_LIBRARY")
endif()

if(NOT _keltra_blas_library AND NOT OpenBLAS64_DIR AND DEFINED ENV{OpenBLAS64_DIR})
  set(OpenBLAS64_DIR "$ENV{OpenBLAS64_DIR}")
endif()
if(NOT _keltra_blas_library AND OpenBLAS64_DIR)
  find_package(OpenBLAS64 CONFIG QUIET)
  keltra_openblas_from_package("OpenBLAS64_DIR (${OpenBLAS64_DIR})")
endif()

if(NOT _keltra_blas_library AND NOT KELTRA_OPENBLAS_VARIANT STREQUAL "any")
  set(_keltra_blas_variant_dir "openblas64-${KELTRA_OPENBLAS_VARIANT}")
  unset(_keltra_debian_library CACHE)
  unset(_keltra_debian_include CACHE)
  find_library(_keltra_debian_library
    NAMES openblas64 libopenblas64.so.0
    HINTS
      "/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/${_keltra_blas_variant_dir}"
      "/usr/lib/${_keltra_blas_variant_dir}"
    NO_DEFAULT_PATH)
  find_path(_keltra_debian_include cblas.h
    HINTS
      "/usr/include/${CMAKE_LIBRARY_ARCHITECTURE}/${_keltra_blas_variant_dir}"
      "/usr/include/${_keltra_blas_variant_dir}"
    NO_DEFAULT_PATH)
  if(_keltra_debian_library)
    set(_keltra_blas_library "${_keltra_debian_library}")
    set(_keltra_blas_include "${_keltra_debian_include}")
    set(_keltra_blas_how "Debian's ${_keltra_blas_variant_dir} folder")
  endif()
endif()

if(NOT _keltra_blas_library)
  find_package(OpenBLAS64 CONFIG QUIET)
  keltra_openblas_from_package("find_package(OpenBLAS64)")
endif()

if(NOT _keltra_blas_library)
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    pkg_check_modules(_keltra_pc QUIET openblas64)
    if(_keltra_pc_FOUND AND _keltra_pc_LINK_LIBRARIES)
      list(GET _keltra_pc_LINK_LIBRARIES 0 _keltra_blas_library)
      if(_keltra_pc_INCLUDE_DIRS)
        list(GET _keltra_pc_INCLUDE_DIRS 0 _keltra_blas_include)
      endif()
      set(_keltra_blas_how "pkg-config openblas64")
    endif()
  endif()
endif()

if(NOT _keltra_blas_library)
  message(FATAL_ERROR
    "keltra: no 64-bit-integer OpenBLAS found (looked at KELTRA_OPENBLAS_LIBRARY, "
    "OpenBLAS64_DIR, Debian's openblas64-${KELTRA_OPENBLAS_VARIANT} folder, "
    "find_package(OpenBLAS64) and pkg-config openblas64).\n"
    "On Debian install it with:\n"
    "  apt-get install libopenblas64-${KELTRA_OPENBLAS_VARIANT}-dev\n"
    "elsewhere set OpenBLAS64_DIR to the folder of its OpenBLAS64Config.cmake, "
    "or KELTRA_OPENBLAS_LIBRARY to the library file itself.")
endif()

set(KELTRA_OPENBLAS_LIBRARY "${_keltra_blas_library}" CACHE FILEPATH
  "The ILP64 OpenBLAS shared library" FORCE)
set(KELTRA_OPENBLAS_INCLUDE_DIR "${_keltra_blas_include}" CACHE PATH
  "Folder of the cblas.h of the ILP64 OpenBLAS (optional; keltra itself needs none)" FORCE)

# The probes run once per library, so pointing the build at another BLAS later
# checks that one too. The suffix probe links a call of cblas_sdot under each
# candidate name; the integer probe runs it with a length whose low 32 bits
# read 3 but which is negative as a 64-bit integer: an ILP64 BLAS sums no
# elements and returns 0, an LP64 one sums three.
if(NOT KELTRA_OPENBLAS_CHECKED STREQUAL KELTRA_OPENBLAS_LIBRARY)
  set(_keltra_probe_dir "${CMAKE_CURRENT_BINARY_DIR}/keltra_blas_probe")
  set(_keltra_suffix_found OFF)
  set(_keltra_probe_logs "")
  foreach(_keltra_suffix "" "64_")
    set(_keltra_probe_source "${_keltra_probe_dir}/probe_sdot${_keltra_suffix}.c")
    file(WRITE "${_keltra_probe_source}" "
#include <stdint.h>
float cblas_sdot${_keltra_suffix}(int64_t n, const float *x, int64_t incx, const float *y, int64_t incy);
int main(void) {
  static const float v[3] = {1.0f, 2.0f, 3.0f};
  int64_t n = (int64_t)(uint64_t)0xFFFFFFFF00000003ull;
  return cblas_sdot${_keltra_suffix}(n, v, 1, v, 1) == 0.0f ? 0 : 3;
}
")
    unset(_keltra_probe_run CACHE)
    unset(_keltra_probe_linked CACHE)
    try_run(_keltra_probe_run _keltra_probe_linked
      "${_keltra_probe_dir}/build${_keltra_suffix}" "${_keltra_probe_source}"
      LINK_LIBRARIES "${KELTRA_OPENBLAS_LIBRARY}"
      COMPILE_OUTPUT_VARIABLE _keltra_probe_log)
    string(APPEND _keltra_probe_logs "${_keltra_probe_log}\n")
    if(_keltra_probe_linked)
      set(_keltra_suffix_found ON)
      # foreach restores its variable when the loop ends.
      set(_keltra_found_suffix "${_keltra_suffix}")
      break()
    endif()
  endforeach()
  if(NOT _keltra_suffix_found)
    message(FATAL_ERROR
      "keltra: the library ${KELTRA_OPENBLAS_LIBRARY} (found through ${_keltra_blas_how}) "
      "exports neither cblas_sdot nor cblas_sdot64_; keltra needs an ILP64 OpenBLAS.\n"
      "${_keltra_probe_logs}")
  endif()
  if(NOT _keltra_probe_run EQUAL 0)
    message(FATAL_ERROR
      "keltra: the BLAS at ${KELTRA_OPENBLAS_LIBRARY} (found through ${_keltra_blas_how}) "
      "does not have 64-bit integers (cblas_sdot${_keltra_found_suffix} probe, exit status: "
      "${_keltra_probe_run}). keltra needs an ILP64 OpenBLAS such as Debian's "
      "libopenblas64-serial-dev.")
  endif()
  set(KELTRA_OPENBLAS_SUFFIX "${_keltra_found_suffix}" CACHE INTERNAL "")
  set(KELTRA_OPENBLAS_FOUND_BY "${_keltra_blas_how}" CACHE INTERNAL "")
  set(KELTRA_OPENBLAS_CHECKED "${KELTRA_OPENBLAS_LIBRARY}" CACHE INTERNAL "")
  unset(_keltra_probe_run CACHE)
  unset(_keltra_probe_run__TRYRUN_OUTPUT CACHE)
endif()

set(KELTRA_OPENBLAS_SEARCHED_FOR "${KELTRA_OPENBLAS_VARIANT}" CACHE INTERNAL "")

get_filename_component(KELTRA_OPENBLAS_LIBRARY_DIR "${KELTRA_OPENBLAS_LIBRARY}" DIRECTORY)
if(KELTRA_OPENBLAS_SUFFIX STREQUAL "")
  set(_keltra_suffix_note "unsuffixed names")
else()
  set(_keltra_suffix_note "names suffixed ${KELTRA_OPENBLAS_SUFFIX}")
endif()
message(STATUS "keltra: OpenBLAS (ILP64, ${_keltra_suffix_note}, through "
  "${KELTRA_OPENBLAS_FOUND_BY}): ${KELTRA_OPENBLAS_LIBRARY}")

add_library(keltra_openblas SHARED IMPORTED)
set_target_properties(keltra_openblas PROPERTIES IMPORTED_LOCATION "${KELTRA_OPENBLAS_LIBRARY}")
if(KELTRA_OPENBLAS_INCLUDE_DIR)
  set_target_properties(keltra_openblas PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${KELTRA_OPENBLAS_INCLUDE_DIR}")
endif()
