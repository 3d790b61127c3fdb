// The convolution engine's time-domain inner loops (its per-bin products are
// in split_spectrum.h), built for the vector units of the processor at hand
// (simd.h).
#pragma once

#include <cstddef>

namespace keltra {

// sum_{i < n} a[i] * b[i]; any alignment.
float dot(const float *a, const float *b, std::size_t n) noexcept;

// y[s] += sum_{j < m} taps[j] * x[s + j] for s < count: m taps slid over a
// window of count + m - 1 samples, a block of outputs at once (lanes over
// outputs, m multiply-adds each); any alignment. m >= 1.
void correlate_add(const float *taps, std::size_t m, const float *x, float *y,
                   std::size_t count) noexcept;

// out[i] = a[i] + b[i]
void add(const float *a, const float *b, float *out, std::size_t n) noexcept;

// a[i] = b[i] = x[i] for i < n (three arrays that do not overlap); returns
// whether the n samples hold no NaN and no infinity.
bool copy_twice_finite(const float *x, float *a, float *b, std::size_t n) noexcept;

}  // namespace keltra
