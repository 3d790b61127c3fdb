// The convolution engine's time-domain inner loops (its per-bin products are
// in split_spectrum.h), built for the vector units of the processor at hand
// (simd.h).
#pragma once

#include <cstddef>

namespace keltra {

// sum_{i < n} a[i] * b[i]; any alignment.
float dot(const float *a, const float *b, std::size_t n) noexcept;

// out[i] = a[i] + b[i]
void add(const float *a, const float *b, float *out, std::size_t n) noexcept;

}  // namespace keltra
