// A real FFT of length 2 S cut into steps of bounded size, so that the
// convolution engine can spread one transform over many calls.
//
// The 2 S real samples are read as S complex values z[n] = x[2n] + i x[2n+1]
// and transformed in two stages (Cooley-Tukey, S = rows * columns): first
// `columns` transforms of length `rows` over strided data, then a twiddle
// product and `rows` transforms of length `columns`; an O(S) pass turns the
// complex spectrum into the real one (and back for the inverse). Each stage
// is cut into equal pieces, each piece one call of a batched transform
// (fft.h), so each step is a fraction of the whole transform's work.
//
// forward: X[m] = sum_{j<2S} x[j] exp(-2 pi i j m / 2S), m = 0 .. S, written
//          split (re, im) like the engine's spectra;
// inverse: y[j] = sum_{m<2S} Y[m] exp(+2 pi i j m / 2S), j = 0 .. 2S-1,
//          from the split half spectrum, unnormalised (as real_fft).
#pragma once

#include "fft/fft.h"
#include "fft/split_spectrum.h"

#include <cstddef>
#include <memory>

namespace keltra {

class staged_fft {
 public:
  // S = size, a power of two >= 64; pieces: how many steps each stage is
  // cut into (a power of two, clipped to what the stages allow).
  static std::unique_ptr<staged_fft> create(std::size_t size, std::size_t pieces) noexcept;

  std::size_t size() const noexcept { return size_; }
  std::size_t pieces() const noexcept { return pieces_; }
  // Complex values of the two arrays the caller keeps between steps.
  std::size_t work_size() const noexcept { return rows_ * row_stride_; }
  std::size_t spectrum_size() const noexcept { return columns_ * column_stride_; }

  // The forward transform of x (2 S floats, 64-byte aligned), in order:
  // gather(p), rows(p), columns(p) for p < pieces(), then unpack over
  // [begin, end) (any cut of 0 .. S / 2 + 1 into ranges; m gives bins m
  // and S - m).
  void forward_gather(const float *x, complex_float *work, std::size_t piece) const noexcept;
  // forward_gather of x[j] = scale * taps[j] for j < count (count <= S),
  // zero beyond: a filter partition padded for overlap-save, read straight
  // from the coefficients (any alignment) with no padded copy.
  void forward_gather_taps(const float *taps, std::size_t count, float scale,
                           complex_float *work, std::size_t piece) const noexcept;
  void forward_rows(complex_float *work, std::size_t piece) const noexcept;
  void forward_columns(complex_float *work, complex_float *spectrum,
                       std::size_t piece) const noexcept;
  void forward_unpack(const complex_float *spectrum, split_view out, std::size_t begin,
                      std::size_t end) const noexcept;

  // The inverse transform: pack over [begin, end) (any cut of 0 .. S / 2 + 1;
  // m reads bins m and S - m),
  // then rows(p), then columns(p); then output_add adds y[S + s] to to[s -
  // begin] for s in [begin, end) (any cut of 0 .. S).
  void inverse_pack(const_split_view in, complex_float *work, std::size_t begin,
                    std::size_t end) const noexcept;
  void inverse_rows(complex_float *work, std::size_t piece) const noexcept;
  void inverse_columns(complex_float *work, complex_float *spectrum,
                       std::size_t piece) const noexcept;
  void output_add(const complex_float *spectrum, std::size_t begin, std::size_t end,
                  float *to) const noexcept;

 private:
  void twiddle_columns(complex_float *work, complex_float *spectrum, std::size_t piece,
                       int direction) const noexcept;
  void unpack_one(const float *z, const float *h, split_view out, std::size_t m,
                  const float *za, const float *zb) const noexcept;

  staged_fft() = default;

  // Arrays are kept with rows padded by a cache line, so that the strided
  // passes do not fall into the same cache sets.
  std::size_t size_ = 0;
  std::size_t rows_ = 0;     // length of the first stage's transforms
  std::size_t columns_ = 0;  // length of the second stage's transforms
  std::size_t row_stride_ = 0;     // columns + padding (work)
  std::size_t column_stride_ = 0;  // rows + padding (spectrum)
  unsigned rows_log2_ = 0, columns_log2_ = 0;
  std::size_t pieces_ = 0;
  std::unique_ptr<batch_fft> stage1_[2];  // [0] forward, [1] inverse
  std::unique_ptr<batch_fft> stage2_[2];
  const complex_float *twiddles_ = nullptr;  // rows * columns, W_S^(n2 k1); shared
  const complex_float *halves_ = nullptr;    // S + 1: W_2S^m; shared

  // Where complex value k of the spectrum (k1 + rows k2) and value n of the
  // work array (n2 + columns n1) are kept.
  std::size_t spectrum_at(std::size_t k) const noexcept {
    return (k & (rows_ - 1)) + column_stride_ * (k >> rows_log2_);
  }
  std::size_t work_at(std::size_t n) const noexcept {
    return (n & (columns_ - 1)) + row_stride_ * (n >> columns_log2_);
  }
};

}  // namespace keltra
