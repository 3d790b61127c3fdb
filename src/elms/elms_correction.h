// Turning a block's dot products with the weights of the block's start into
// the outputs of the exact per-sample recurrence.
//
// Within a block starting at time t0, the output of sample t0 + j is
//
//   y[t0+j] = p[j] + sum_{i<j} s[t0+i] * <x_{t0+i}, x_{t0+j}>
//
// where p[j] is the dot product of the window x_{t0+j} (n inputs, newest
// first) with the weights before the block and s the update steps. The
// inner product of two windows j - i samples apart is the sliding
// autocorrelation of the input at lag j - i, which moves by two products per
// sample and lag.
#pragma once

#include "elms/elms_kernel.h"

#include <keltra/keltra.h>

namespace keltra {
namespace elms {

// r[l] = sum_{k=0}^{n-1} x[t-k] * x[t-k-l] for lags l = 1 .. block-1 at the
// newest time t. Double: the products of two floats are exact in it and the
// running sums drift by a few units of 1e-16 per sample, far below float
// rounding; recompute() clears even that from time to time.
struct autocorrelation {
  double r[kMaxBlock] = {};
  // The energy of the window, sum_{k=0}^{n-1} x[t-k]^2, as a compensated
  // (Neumaier) sum: energy + carry. Each square of a float is exact in
  // double, and the carry keeps what the additions round off, so a quiet
  // stretch after a loud one keeps its own few digits.
  double energy = 0.0;
  double carry = 0.0;
  // The input level the normalised step regularises with: the highest
  // window energy, decaying by a factor (1 - 1/(4 n)) per sample.
  double level = 0.0;
  // The near-end noise floor the normalised step regularises with: the
  // lowest smoothed power of the desired signal, rising by a factor
  // (1 + 1/(16 n)) per sample so that it follows a louder noise.
  double desired_power = -1.0;  // < 0: no sample yet
  double noise_floor = 0.0;

  // h points at the input of time t (h[-k] is time t-k, back to t-n-block+1):
  // moves the window from t-1 to t.
  void advance(const float *h, sample_count n, int block);
  // Sums the window at time t afresh.
  void recompute(const float *h, sample_count n, int block);
};

// How a step is formed from the error: plain LMS, s = (float)(e * mu), or
// normalised, s = (float)(mu * e / (delta + energy)) with
// delta = kLevelShare * level + kNoiseShare * n * noise_floor + n * kSilentPower.
struct step_rule {
  double mu = 0.0;
  bool normalized = false;
};

constexpr double kLevelShare = 1e-2;
constexpr double kSilentPower = 1e-20;
constexpr double kNoiseShare = 4.0;
// The desired signal's power is smoothed over about this many samples.
constexpr double kDesiredSmoothing = 1024.0;

// The sequential end of a block of `count` samples (count <= block): moves
// the autocorrelation through the block and forms output, error and step of
// each sample in turn.
//
//   dots   in:  count dot products with the weights of the block's start
//   h      in:  the history at the block's first input (see advance())
//   d      in:  count desired samples
//   y      out: count outputs, or nullptr when this thread does not write them
//   steps  out: count update steps (see step_rule), or 0 where that is not
//               finite: the update is skipped
//   poisoned in: the first `poisoned` samples have a non-finite input in
//               their window (held as 0 in h): output NaN, step 0
void finish_block(const double *dots, const float *h, const float *d, int count, sample_count n,
                  int block, step_rule rule, autocorrelation &ac, float *y, float *steps,
                  int poisoned);

}  // namespace elms
}  // namespace keltra
