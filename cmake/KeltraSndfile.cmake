# Locates libsndfile for the command-line tool and provides it as the
# imported target keltra_sndfile. The tool is built by default; without
# libsndfile, configuring stops and says what to do rather than leaving the
# tool out unnoticed.

find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(KELTRA_SNDFILE QUIET IMPORTED_TARGET sndfile)
endif()
if(TARGET PkgConfig::KELTRA_SNDFILE)
  add_library(keltra_sndfile INTERFACE IMPORTED)
  set_target_properties(keltra_sndfile PROPERTIES INTERFACE_LINK_LIBRARIES PkgConfig::KELTRA_SNDFILE)
else()
  find_path(KELTRA_SNDFILE_INCLUDE_DIR sndfile.h DOC "Folder of libsndfile's sndfile.h")
  find_library(KELTRA_SNDFILE_LIBRARY NAMES sndfile DOC "libsndfile")
  if(NOT KELTRA_SNDFILE_INCLUDE_DIR OR NOT KELTRA_SNDFILE_LIBRARY)
    message(FATAL_ERROR
      "keltra: the command-line tool needs libsndfile, which was not found.\n"
      "On Debian install it with:\n"
      "  apt-get install libsndfile1-dev\n"
      "or configure with -DKELTRA_BUILD_TOOLS=OFF to build without the tool.")
  endif()
  add_library(keltra_sndfile INTERFACE IMPORTED)
  set_target_properties(keltra_sndfile PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${KELTRA_SNDFILE_INCLUDE_DIR}"
    INTERFACE_LINK_LIBRARIES "${KELTRA_SNDFILE_LIBRARY}")
endif()
