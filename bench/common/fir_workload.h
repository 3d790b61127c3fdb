// The FIR workload: TAP random coefficients applied to LOOP random inputs.
// Its programs differ only in how they keep the input history and filter
// one sample, which each plugs in here.
#pragma once

struct fir_filter_step {
  void (*clear)();                                // zeroes the input history
  float (*filter)(float input, const float *coef); // pushes input, returns y
  // Optional: receives the TAP coefficients once they are drawn, before the
  // banner and outside the timed loop (an engine that keeps its own copy is
  // made here). On false, having said why on stderr, the program ends with
  // status 1 and prints nothing else.
  bool (*load)(const float *coef) = nullptr;
};

// Runs the FIR benchmark with the given filter step; returns the exit status.
int run_fir_workload(const fir_filter_step &step);
