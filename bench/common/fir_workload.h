// The FIR workload: TAP random coefficients applied to LOOP random inputs.
// Its two programs differ only in how they keep the input history and filter
// one sample, which each plugs in here.
#pragma once

struct fir_filter_step {
  void (*clear)();                                // zeroes the input history
  float (*filter)(float input, const float *coef); // pushes input, returns y
};

// Runs the FIR benchmark with the given filter step; returns the exit status.
int run_fir_workload(const fir_filter_step &step);
