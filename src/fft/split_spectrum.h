// Per-bin arithmetic on spectra kept split, real parts then imaginary parts,
// for every FFT engine of the library: plain float loops (or the vector type
// of simd.h) that the compiler vectorises, which std::complex's operator*
// (with its NaN recovery) does not allow, and which are built for the vector
// units of the processor at hand (KELTRA_TARGET_CLONES). With no shuffles, a
// complex multiply-add is four vertical multiply-adds. Built with fused
// multiply-add contraction allowed: the engines' rounding is their own.
#pragma once

#include "fft/fft.h"

#include <cstddef>

namespace keltra {

// A spectrum of `bins` values stored as re[0 .. bins) and im[0 .. bins).
struct const_split_view {
  const float *re;
  const float *im;
};

struct split_view {
  float *re;
  float *im;

  operator const_split_view() const noexcept { return {re, im}; }
};

// Floats per split half for `bins` values: rounded up to a 64-byte line, so
// that each half of every spectrum in an array starts aligned.
constexpr std::size_t split_stride(std::size_t bins) noexcept { return (bins + 15) / 16 * 16; }

// acc[b] = sum_{j < count} h[j][b] * x[j][b] over bins b < split_stride(bins),
// complex products, summed in order of j, each sum kept in registers. Every
// array 64-byte aligned and padded with zeros to split_stride(bins) floats.
void spectral_mac(const const_split_view *h, const const_split_view *x, std::size_t count,
                  std::size_t bins, split_view acc) noexcept;

// The same over bins begin .. end - 1 only (multiples of 16, end at most
// split_stride of the spectra's bins), with the products j >= add_count
// subtracted instead of added.
void spectral_mac_range(const const_split_view *h, const const_split_view *x, std::size_t count,
                        std::size_t add_count, std::size_t begin, std::size_t end,
                        split_view acc) noexcept;

// to = from (interleaved -> split), and back.
void split(const complex_float *from, split_view to, std::size_t bins) noexcept;
void interleave(const_split_view from, complex_float *to, std::size_t bins) noexcept;

// acc += a * b, bin by bin.
void multiply_add(const_split_view a, const_split_view b, split_view acc,
                  std::size_t bins) noexcept;

// acc += g conj(a) * b, bin by bin: the correlation of b with a, scaled.
void conj_multiply_add(const_split_view a, const_split_view b, split_view acc, float g,
                       std::size_t bins) noexcept;

// w += g conj(x) * e, then acc += w * next, bin by bin: one partition's
// weight update (with its own gain g) fused with its share of the next
// block's output, so that the weights pass through the cache once per block.
void update_then_filter(const_split_view x, const_split_view e, float g, split_view w,
                        const_split_view next, split_view acc, std::size_t bins) noexcept;

// power += |entering|^2 - |leaving|^2 in double, bin by bin: a running sum
// of powers that a spectrum enters and later leaves with exactly the same
// value, so that the sum does not drift.
void swap_power(const complex_float *entering, const_split_view leaving, double *power,
                std::size_t bins) noexcept;

}  // namespace keltra
