// The FFT seam: the one place the engines meet an FFT library. Two backends
// implement it, chosen at configure time (KELTRA_FFT): FFTW 3 in single
// precision (fft_fftw.cpp, GPL-2+) and kissfft (fft_kissfft.cpp, BSD-3), so a
// user who cannot accept the GPL still gets every engine.
#pragma once

#include <complex>
#include <cstddef>
#include <memory>

namespace keltra {

using complex_float = std::complex<float>;

// Real-data transforms of one even length N:
//
//   forward:  X[m] = sum_{j<N} x[j] exp(-2 pi i j m / N),  m = 0 .. N/2
//   inverse:  x[j] = sum_{m<N} X[m] exp(+2 pi i j m / N),  j = 0 .. N-1
//
// using the conjugate symmetry of X for m > N/2. Neither is normalised: an
// inverse after a forward gives N * x. Spectra are N/2 + 1 complex values,
// interleaved (re, im), as std::complex<float> lays them out.
//
// Arrays passed to forward and inverse must be aligned to kArrayAlignment
// (aligned.h) and must not overlap. inverse may overwrite its input spectrum
// (FFTW's complex-to-real transforms do).
//
// A plan is used by one thread at a time; different plans run in any threads
// at once. Creating and destroying plans is serialised inside the seam, since
// FFTW's planner is not thread-safe, so engines may be created concurrently.
// A backend that holds a lock of its own for this also holds it across
// fork() (pthread_atfork), so that a child never inherits it held.
class real_fft {
 public:
  virtual ~real_fft() = default;

  // A plan for length n (even, >= 2); nullptr when n is not supported or the
  // memory is not there. Never throws.
  static std::unique_ptr<real_fft> create(std::size_t n) noexcept;

  std::size_t size() const noexcept { return n_; }

  virtual void forward(const float *in, complex_float *out) const noexcept = 0;
  virtual void inverse(complex_float *in, float *out) const noexcept = 0;

  // Which backend this build uses ("fftw" or "kissfft"), for reports.
  static const char *backend() noexcept;

 protected:
  explicit real_fft(std::size_t n) noexcept : n_(n) {}

 private:
  std::size_t n_;
};

// `howmany` complex transforms of length n, transform t reading
// in[t * idist + j * istride] and writing out[t * odist + k * ostride]
// (j, k < n): out = sum_j in_j exp(-+2 pi i j k / n), the sign negative for
// forward transforms, positive for inverse ones, unnormalised. in and out
// must not overlap (unless the plan is made in_place, when they are the
// same array), and in is left alone. Both must be aligned to 64 bytes; the
// staged transform (staged_fft.h) hands over offsets of whole lines.
class batch_fft {
 public:
  virtual ~batch_fft() = default;

  // nullptr when the sizes are not supported or the memory is not there.
  static std::unique_ptr<batch_fft> create(std::size_t n, std::size_t howmany,
                                           std::size_t istride, std::size_t idist,
                                           std::size_t ostride, std::size_t odist,
                                           bool inverse, bool in_place = false) noexcept;

  virtual void execute(const complex_float *in, complex_float *out) const noexcept = 0;
};

}  // namespace keltra
