# Locates the FFT library behind the engines' FFT seam (src/fft/fft.h) and
# provides it as the imported target keltra_fft, plus KELTRA_FFT_SOURCES, the
# seam's source for that backend.
#
#   KELTRA_FFT=fftw     FFTW 3, single precision (Debian: libfftw3-dev). GPL-2+:
#                       a program that links this libkeltra is bound by it.
#   KELTRA_FFT=kissfft  kissfft (Debian: libkissfft-dev), BSD-3-Clause. Slower
#                       transforms, same engines, same results within rounding.

set(_keltra_fft_backends fftw kissfft)
if(NOT KELTRA_FFT IN_LIST _keltra_fft_backends)
  message(FATAL_ERROR "keltra: KELTRA_FFT must be one of: ${_keltra_fft_backends} (got '${KELTRA_FFT}')")
endif()

add_library(keltra_fft INTERFACE IMPORTED)

if(KELTRA_FFT STREQUAL "fftw")
  find_path(KELTRA_FFTW_INCLUDE_DIR fftw3.h DOC "Folder of FFTW's fftw3.h")
  find_library(KELTRA_FFTW_LIBRARY NAMES fftw3f DOC "FFTW 3 in single precision (libfftw3f)")
  if(NOT KELTRA_FFTW_INCLUDE_DIR OR NOT KELTRA_FFTW_LIBRARY)
    message(FATAL_ERROR
      "keltra: FFTW 3 in single precision (fftw3f) not found.\n"
      "On Debian install it with:\n"
      "  apt-get install libfftw3-dev\n"
      "or configure with -DKELTRA_FFT=kissfft to build on kissfft (BSD-3-Clause) instead.")
  endif()
  set_target_properties(keltra_fft PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${KELTRA_FFTW_INCLUDE_DIR}"
    INTERFACE_LINK_LIBRARIES "${KELTRA_FFTW_LIBRARY}")
  set(KELTRA_FFT_SOURCES fft/fft_fftw.cpp)
  message(STATUS "keltra: FFT backend FFTW (GPL-2+): ${KELTRA_FFTW_LIBRARY}")
else()
  # Found by hand: Debian's kissfft package config rejects the float
  # build it ships.
  find_path(KELTRA_KISSFFT_INCLUDE_DIR kiss_fftr.h PATH_SUFFIXES kissfft
    DOC "Folder of kissfft's kiss_fftr.h")
  find_library(KELTRA_KISSFFT_LIBRARY NAMES kissfft-float DOC "kissfft in single precision")
  if(NOT KELTRA_KISSFFT_INCLUDE_DIR OR NOT KELTRA_KISSFFT_LIBRARY)
    message(FATAL_ERROR
      "keltra: kissfft (float) not found.\n"
      "On Debian install it with:\n"
      "  apt-get install libkissfft-dev")
  endif()
  set_target_properties(keltra_fft PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${KELTRA_KISSFFT_INCLUDE_DIR}"
    INTERFACE_COMPILE_DEFINITIONS "kiss_fft_scalar=float"
    INTERFACE_LINK_LIBRARIES "${KELTRA_KISSFFT_LIBRARY}")
  set(KELTRA_FFT_SOURCES fft/fft_kissfft.cpp)
  message(STATUS "keltra: FFT backend kissfft (BSD-3-Clause)")
endif()
