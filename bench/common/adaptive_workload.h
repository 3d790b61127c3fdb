// The adaptive workload: an LMS filter of TAP coefficients learns to predict
// a noisy sawtooth from the same signal delayed by DELAY samples. Its programs
// differ only in how they filter and adapt, which each plugs in here.
#pragma once

// A filter that runs sample by sample over a coefficient array of the
// workload's, as the in-program loops and the ring kernels do.
struct adaptive_filter_step {
  void (*clear)();                                // zeroes the input history
  float (*filter)(float input, const float *coef); // pushes input, returns y
  // coef[k] += step * (input of k steps ago), along the window just filtered
  void (*update)(float *coef, float step);
};

// Runs the adaptive benchmark with the given filter step and dumps d and y
// after the key; returns the exit status.
int run_adaptive_workload(const adaptive_filter_step &step);

// A filter engine that keeps its own coefficients and takes the signals in
// chunks. The desired signal never depends on the output, so the workload
// makes input and desired samples one by one as the other programs do and
// hands them over every `chunk` iterations (and once more for the rest at the
// end); the engine writes the outputs of those iterations.
struct adaptive_chunk_step {
  int chunk;  // iterations per call, >= 1
  // input, desired and output of iterations first .. first + count - 1
  void (*process)(const float *input, const float *desired, float *output, int count);
};

// Runs the adaptive benchmark feeding the engine in chunks; same banner,
// protocol and dump as run_adaptive_workload.
int run_adaptive_chunk_workload(const adaptive_chunk_step &step);
