# Locates libsoxr, the resampler the command-line tool brings impulse
# responses at another sample rate to the input's with, and provides it as
# the imported target keltra_soxr. As for libsndfile: without it,
# configuring stops and says what to do rather than leaving the tool out
# unnoticed.

find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(KELTRA_SOXR QUIET IMPORTED_TARGET soxr)
endif()
if(TARGET PkgConfig::KELTRA_SOXR)
  add_library(keltra_soxr INTERFACE IMPORTED)
  set_target_properties(keltra_soxr PROPERTIES INTERFACE_LINK_LIBRARIES PkgConfig::KELTRA_SOXR)
else()
  find_path(KELTRA_SOXR_INCLUDE_DIR soxr.h DOC "Folder of libsoxr's soxr.h")
  find_library(KELTRA_SOXR_LIBRARY NAMES soxr DOC "libsoxr")
  if(NOT KELTRA_SOXR_INCLUDE_DIR OR NOT KELTRA_SOXR_LIBRARY)
    message(FATAL_ERROR
      "keltra: the command-line tool needs libsoxr, which was not found.\n"
      "On Debian install it with:\n"
      "  apt-get install libsoxr-dev\n"
      "or configure with -DKELTRA_BUILD_TOOLS=OFF to build without the tool.")
  endif()
  add_library(keltra_soxr INTERFACE IMPORTED)
  set_target_properties(keltra_soxr PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${KELTRA_SOXR_INCLUDE_DIR}"
    INTERFACE_LINK_LIBRARIES "${KELTRA_SOXR_LIBRARY}")
endif()
