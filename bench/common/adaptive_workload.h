// The adaptive workload: an LMS filter of TAP coefficients learns to predict
// a noisy sawtooth from the same signal delayed by DELAY samples. Its two
// programs differ only in how they filter one sample and update the
// coefficients, which each plugs in here.
#pragma once

struct adaptive_filter_step {
  void (*clear)();                                // zeroes the input history
  float (*filter)(float input, const float *coef); // pushes input, returns y
  // coef[k] += step * (input of k steps ago), along the window just filtered
  void (*update)(float *coef, float step);
};

// Runs the adaptive benchmark with the given filter step and dumps d and y
// after the key; returns the exit status.
int run_adaptive_workload(const adaptive_filter_step &step);
