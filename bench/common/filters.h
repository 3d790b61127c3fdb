// The filter routines the self-contained programs carry themselves.
//
// Their arithmetic is fixed bit for bit: fir sums in one float accumulator in
// ascending index order, each product rounded before it is added, and lms
// multiplies, rounds, then adds. This file must be compiled without FMA
// contraction and without fast-math.
#pragma once

#include <cstdint>

// Length of the fixed delay of the adaptive programs.
constexpr std::uint32_t DELAY = 100;

// Shifts x into the delay line taps[0 .. n-1] (newest at index 0, the oldest
// dropped) and returns dot_in_order(taps, coef, n). n >= 1.
float fir(float x, float *taps, const float *coef, std::int32_t n);

// The summation of fir: sum_k taps[k] * coef[k] in one float accumulator,
// k ascending, each product rounded before it is added.
float dot_in_order(const float *taps, const float *coef, std::int32_t n);

// coef[k] += step * taps[k] for k = 0 .. n-1. n >= 1.
void lms(float *coef, float step, const float *taps, std::int32_t n);

// Returns the value passed DELAY calls earlier (0 for the first DELAY calls)
// and remembers x.
float delay(float x);

// The state of delay, program-wide and zero at start.
extern float delay_buf[DELAY];
extern std::uint32_t delay_pos;
