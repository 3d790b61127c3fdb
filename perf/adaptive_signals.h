// The adaptive workload's signals, made in advance for the benchmarks: the
// desired signal d (a noisy sawtooth) and the filter input u (d delayed by
// DELAY samples), exactly as the adaptive programs make them sample by
// sample.
#pragma once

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

// The frequency-domain engine over the signals, block by block, the last
// block padded with zeros as the program does; returns y (empty if the
// engine could not be created).
std::vector<float> run_fdaf(const adaptive_signals &s, int taps, int block, float step);
