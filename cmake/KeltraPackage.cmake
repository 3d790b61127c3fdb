# Debian packages with CPack, one per install component:
#
#   libkeltra1     runtime: libkeltra.so.1*
#   libkeltra-dev  development: headers, libkeltra.so, CMake package, keltra.pc
#   keltra-tools   tools: the command-line tool keltra
#
#   cpack -G DEB --config <build>/CPackConfig.cmake
#
# Dependencies: dpkg-shlibdeps finds those of every binary (C and C++
# runtimes, libsndfile1, the FFT library); explicit ones add what it cannot
# know: the OpenBLAS build the library's RUNPATH pins (the Debian package that
# owns it, e.g. libopenblas64-0-serial, where OpenBLAS's shlibs file names
# only the virtual libopenblas64-0), and libkeltra1 of the very same version
# for the other packages.

set(CPACK_PACKAGE_NAME keltra)
set(CPACK_PACKAGE_VENDOR "keltra")
set(CPACK_PACKAGE_CONTACT "keltra developers <keltra@example.org>")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development)
if(KELTRA_BUILD_TOOLS)
  list(APPEND CPACK_COMPONENTS_ALL tools)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://example.org/keltra")

# The Debian package that owns `file` (a library, its links followed), or
# `fallback` where dpkg does not know it.
function(keltra_debian_owner out file fallback)
  set(owner "${fallback}")
  find_program(KELTRA_DPKG_QUERY dpkg-query)
  if(KELTRA_DPKG_QUERY AND file)
    get_filename_component(real "${file}" REALPATH)
    execute_process(COMMAND "${KELTRA_DPKG_QUERY}" -S "${real}"
      OUTPUT_VARIABLE found ERROR_QUIET RESULT_VARIABLE rc)
    if(rc EQUAL 0 AND found MATCHES "^([^:, ]+)")
      set(owner "${CMAKE_MATCH_1}")
    endif()
  endif()
  set(${out} "${owner}" PARENT_SCOPE)
endfunction()

if(KELTRA_OPENBLAS_VARIANT MATCHES "^(serial|pthread|openmp)$")
  set(_keltra_blas_fallback "libopenblas64-0-${KELTRA_OPENBLAS_VARIANT}")
else()
  set(_keltra_blas_fallback "libopenblas64-0")
endif()
keltra_debian_owner(KELTRA_DEBIAN_BLAS_PACKAGE "${KELTRA_OPENBLAS_LIBRARY}" "${_keltra_blas_fallback}")

set(_keltra_same_runtime "libkeltra1 (= ${PROJECT_VERSION})")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libkeltra1)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "${KELTRA_DEBIAN_BLAS_PACKAGE}")
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
  "${PROJECT_DESCRIPTION}\n The shared library libkeltra.so.1, with a plain C interface.")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libkeltra-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${_keltra_same_runtime}")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
  "${PROJECT_DESCRIPTION}\n Headers, the CMake package (find_package(keltra)) and pkg-config file (keltra).")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME keltra-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${_keltra_same_runtime}")
# dpkg-shlibdeps runs in each component's staging folder; the tool's
# libkeltra.so.1 is in the runtime component's, beside it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "../runtime/usr/${CMAKE_INSTALL_LIBDIR}")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
  "Command-line tool of keltra: convolution and echo cancellation of sound files\n"
  " keltra convolve IN IR OUT filters a sound file with an impulse response\n"
  " (mono, per channel or true stereo); keltra cancel-echo FAR MIC OUT removes\n"
  " the echo of FAR from MIC with an adaptive filter. Reads and writes the\n"
  " formats of libsndfile.")

include(CPack)
