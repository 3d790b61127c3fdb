// The convolution engine's inner loops, vectorised for the widest x86-64
// vector unit present at run time (AVX-512, AVX2 + FMA, or SSE2).
#pragma once

#include "split_spectrum.h"

#include <cstddef>

namespace keltra {

// The engine keeps its spectra split (split_spectrum.h), so that a complex
// multiply-accumulate is four vertical multiply-adds with no shuffles, with
// both arrays 64-byte aligned and padded with zeros to split_stride floats.

// acc[b] = sum_{j < count} h[j][b] * x[j][b] over bins b < split_stride(bins),
// complex products, summed in order of j, each sum kept in registers.
void spectral_mac(const const_split_view *h, const const_split_view *x, std::size_t count,
                  std::size_t bins, split_view acc) noexcept;

// The same over bins begin .. end - 1 only (multiples of 16, end at most
// split_stride of the spectra's bins), with the products j >= add_count
// subtracted instead of added.
void spectral_mac_range(const const_split_view *h, const const_split_view *x, std::size_t count,
                        std::size_t add_count, std::size_t begin, std::size_t end,
                        split_view acc) noexcept;

// sum_{i < n} a[i] * b[i]; any alignment.
float dot(const float *a, const float *b, std::size_t n) noexcept;

// out[i] = a[i] + b[i]
void add(const float *a, const float *b, float *out, std::size_t n) noexcept;

}  // namespace keltra
