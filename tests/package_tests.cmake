# The Debian packages (cmake/KeltraPackage.cmake): built with cpack in this
# build, unpacked into a scratch root, used from there. Label "packages". Not
# in sanitizer builds: the consumers are built without the sanitizer runtime
# the library then needs.

find_program(KELTRA_DPKG_DEB dpkg-deb)
find_program(KELTRA_PKG_CONFIG NAMES pkg-config pkgconf)
if(KELTRA_INSTALL AND NOT KELTRA_SANITIZE AND KELTRA_DPKG_DEB AND KELTRA_PKG_CONFIG)
  add_test(NAME keltra_packages
    COMMAND "${CMAKE_COMMAND}"
      "-DBUILD_DIR=${CMAKE_BINARY_DIR}"
      "-DCONFIG=$<CONFIG>"
      "-DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/keltra_package_test"
      "-DSOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR}/install"
      "-DEXAMPLES_DIR=${PROJECT_SOURCE_DIR}/examples/c"
      "-DLIBDIR=${CMAKE_INSTALL_LIBDIR}"
      "-DVERSION=${PROJECT_VERSION}"
      "-DDEB_VERSION=${KELTRA_DEBIAN_VERSION}"
      "-DFFT=${KELTRA_FFT}"
      "-DC_COMPILER=${CMAKE_C_COMPILER}"
      "-DGENERATOR=${CMAKE_GENERATOR}"
      "-DPKG_CONFIG=${KELTRA_PKG_CONFIG}"
      "-DCPACK=${CMAKE_CPACK_COMMAND}"
      "-DDPKG_DEB=${KELTRA_DPKG_DEB}"
      "-DBLAS_PACKAGE=${KELTRA_DEBIAN_BLAS_PACKAGE}"
      "-DTOOLS=${KELTRA_BUILD_TOOLS}"
      "-DPYTHON=${KELTRA_PYTHON}"
      -P "${CMAKE_CURRENT_SOURCE_DIR}/install/run_package_test.cmake")
  set_tests_properties(keltra_packages PROPERTIES LABELS packages)
endif()
