/*
 * Keeps the input's sliding autocorrelation and window energy current, and turns a block's dot
 * products into per-sample outputs and steps. finish_block advances that state one sample at a
 * time, corrects each dot product by the block's earlier steps, then forms the error and the plain
 * or normalised step.
 */
#include "elms/elms_correction.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace keltra {
namespace elms {

namespace {

// sum + carry += v, keeping in carry what the addition rounds off.
inline void neumaier_add(double &sum, double &carry, double v) {
  const double t = sum + v;
  // Whichever operand is larger keeps its bits in t, so the smaller one's lost part goes to carry:
  // sum 1e16 plus v 1 rounds t to 1e16, and carry gains 1.
  carry += std::fabs(sum) >= std::fabs(v) ? (sum - t) + v : (v - t) + sum;
  sum = t;
}

}  // namespace

void autocorrelation::advance(const float *h, sample_count n, int block) {
  const double newest = h[0];
  const double leaving = h[-n];
  for (int l = 1; l < block; ++l) {
    // The product x[t]x[t-l] enters and x[t-n]x[t-n-l] leaves, so h must reach n + block - 1
    // samples back.
    r[l] += newest * h[-l] - leaving * h[-n - l];
  }
  neumaier_add(energy, carry, newest * newest);
  neumaier_add(energy, carry, -(leaving * leaving));
}

void autocorrelation::recompute(const float *h, sample_count n, int block) {
  for (int l = 1; l < block; ++l) r[l] = 0.0;
  energy = 0.0;
  carry = 0.0;
  for (sample_count k = 0; k < n; ++k) {
    const double x = h[-k];
    for (int l = 1; l < block; ++l) r[l] += x * h[-k - l];
    neumaier_add(energy, carry, x * x);
  }
}

void finish_block(const double *dots, const float *h, const float *d, int count, sample_count n,
                  int block, step_rule rule, autocorrelation &ac, float *y, float *steps,
                  int poisoned) {
  // For n = 1024 the level falls by 0.25/1024 of itself per sample, and the noise floor may rise
  // by 0.0625/1024.
  const double decay = 1.0 - 0.25 / static_cast<double>(n);
  const double silence = static_cast<double>(n) * kSilentPower;
  const double rise = 1.0 + 0.0625 / static_cast<double>(n);
  for (int j = 0; j < count; ++j) {
    ac.advance(h + j, n, block);
    double output = dots[j];
    // The weights the dots used lack this block's earlier steps, so each earlier step adds its
    // value times the autocorrelation at its distance from j.
    for (int i = 0; i < j; ++i) output += static_cast<double>(steps[i]) * ac.r[j - i];
    auto rounded = static_cast<float>(output);
    const float error = d[j] - rounded;
    float step;
    if (rule.normalized) {
      const double window = std::max(ac.energy + ac.carry, 0.0);
      ac.level = std::max(window, ac.level * decay);
      const double d2 = static_cast<double>(d[j]) * d[j];
      if (!std::isfinite(d2)) {
        // a non-finite desired sample leaves the noise floor alone
      } else if (ac.desired_power < 0.0) {
        ac.desired_power = ac.noise_floor = d2;
      } else {
        ac.desired_power += (d2 - ac.desired_power) / kDesiredSmoothing;
        ac.noise_floor = std::min(ac.desired_power, ac.noise_floor * rise);
      }
      const double floor = ac.desired_power < 0.0 ? 0.0 : ac.noise_floor;
      const double delta = kLevelShare * ac.level +
                           kNoiseShare * static_cast<double>(n) * floor + silence;
      step = static_cast<float>(rule.mu * static_cast<double>(error) / (delta + window));
    } else {
      step = static_cast<float>(static_cast<double>(error) * rule.mu);
    }
    // Poisoned samples output NaN and leave the weights alone; any other non-finite step is
    // dropped to 0 as well.
    if (j < poisoned) {
      rounded = std::numeric_limits<float>::quiet_NaN();
      step = 0.0f;
    } else if (!std::isfinite(step)) {
      step = 0.0f;
    }
    steps[j] = step;
    if (y != nullptr) y[j] = rounded;
  }
}

}  // namespace elms
}  // namespace keltra
