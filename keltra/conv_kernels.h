// The convolution engine's inner loops, vectorised for the widest x86-64
// vector unit present at run time (AVX-512, AVX2 + FMA, or SSE2).
#pragma once

#include <cstddef>

namespace keltra {

// A spectrum in split form: real parts and imaginary parts in two arrays,
// so that a complex multiply-accumulate is four vertical multiply-adds with
// no shuffles. Both arrays are 64-byte aligned and padded with zeros to a
// multiple of 16 floats (split_stride).
struct split_spectrum {
  float *re;
  float *im;
};

constexpr std::size_t split_stride(std::size_t bins) noexcept { return (bins + 15) / 16 * 16; }

// acc[b] = sum_{j < count} h[j][b] * x[j][b] over bins b < split_stride(bins),
// complex products, summed in order of j.
void spectral_mac(const split_spectrum *h, const split_spectrum *x, std::size_t count,
                  std::size_t bins, split_spectrum acc) noexcept;

// sum_{i < n} a[i] * b[i]; any alignment.
float dot(const float *a, const float *b, std::size_t n) noexcept;

// Interleaved (re, im) pairs <-> split form, bins values.
void split(const float *interleaved, std::size_t bins, split_spectrum out) noexcept;
void interleave(split_spectrum in, std::size_t bins, float *interleaved) noexcept;

// out[i] = a[i] + b[i]
void add(const float *a, const float *b, float *out, std::size_t n) noexcept;

}  // namespace keltra
