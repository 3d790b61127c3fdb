// The adaptive workload's signals, made in advance for the benchmarks: the
// desired signal d (a noisy sawtooth) and the filter input u (d delayed by
// DELAY samples), exactly as the adaptive programs make them sample by
// sample.
#pragma once

#include <keltra/fdaf.h>

#include <vector>

struct adaptive_signals {
  std::vector<float> input;    // u
  std::vector<float> desired;  // d
};

// The first `loop` iterations of the workload (a fresh generator and delay line).
adaptive_signals make_adaptive_signals(int loop);

// The programs' sample LMS (keltra_fir + keltra_lms, step MU) over the
// signals; returns y.
std::vector<float> run_sample_lms(const adaptive_signals &s, int taps);

// The engine f, of `block` samples per block, over the signals, the last
// block padded with zeros as the program does; writes the s.input.size()
// outputs to y.
void process_fdaf(const adaptive_signals &s, int block, keltra_fdaf *f, float *y);

// process_fdaf through a new engine; returns y (empty if the engine could not
// be created).
std::vector<float> run_fdaf(const adaptive_signals &s, int taps, int block, float step);
