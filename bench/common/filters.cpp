#include "filters.h"

#include <cstring>

// lms streams three arrays and is bound by how many floats one instruction
// updates, so on x86-64 Linux it gets an AVX2 clone beside the baseline one,
// chosen once at load time. Every element is still multiplied, rounded and
// added on its own (AVX2 brings no fused multiply-add): both clones give the
// same bits.
#if defined(__x86_64__) && defined(__linux__) && defined(__GNUC__) && !defined(__clang__)
#define KELTRA_WIDE_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define KELTRA_WIDE_CLONES
#endif

float delay_buf[DELAY];
std::uint32_t delay_pos;

float fir(float x, float *taps, const float *coef, std::int32_t n) {
  if (n >= 2) {
    std::memmove(taps + 1, taps, static_cast<std::size_t>(n - 1) * sizeof(float));
  }
  taps[0] = x;
  return dot_in_order(taps, coef, n);
}

float dot_in_order(const float *taps, const float *coef, std::int32_t n) {
  // One accumulator, strictly in order: this loop is bound by the latency of
  // one float addition per tap, and that is the point of the benchmark.
  float sum = 0.0f;
  for (std::int32_t k = 0; k < n; ++k) {
    sum += taps[k] * coef[k];
  }
  return sum;
}

KELTRA_WIDE_CLONES void lms(float *coef, float step, const float *taps, std::int32_t n) {
  for (std::int32_t k = 0; k < n; ++k) {
    coef[k] += step * taps[k];
  }
}

float delay(float x) {
  const float old = delay_buf[delay_pos];
  delay_buf[delay_pos] = x;
  delay_pos = (delay_pos + 1) % DELAY;
  return old;
}
