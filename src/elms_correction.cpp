/*
 * Keeps each member's input autocorrelation at lags 1 .. block-1 and finishes a block sample by
 * sample. advance slides it by one input, recompute sums it afresh, and finish_block uses it to
 * add the effect of the block's not-yet-applied steps to each output.
 */
#include "elms_correction.h"

#include <cmath>
#include <limits>

namespace keltra {
namespace elms {

void autocorrelation::advance(const float *h, sample_count n, int block) {
  const double newest = h[0];
  const double leaving = h[-n];
  for (int l = 1; l < block; ++l) {
    // Lag l gains the product of the entering input h[0] and drops that of h[-n], which leaves the
    // n-sample window.
    r[l] += newest * h[-l] - leaving * h[-n - l];
  }
}

void autocorrelation::recompute(const float *h, sample_count n, int block) {
  for (int l = 1; l < block; ++l) r[l] = 0.0;
  for (sample_count k = 0; k < n; ++k) {
    const double x = h[-k];
    for (int l = 1; l < block; ++l) r[l] += x * h[-k - l];
  }
}

void finish_block(const double *dots, const float *h, const float *d, int count, sample_count n,
                  int block, double mu, autocorrelation &ac, float *y, float *steps,
                  int poisoned) {
  for (int j = 0; j < count; ++j) {
    ac.advance(h + j, n, block);
    double output = dots[j];
    // Step i changes output j by steps[i] times the lag j-i autocorrelation.
    for (int i = 0; i < j; ++i) output += static_cast<double>(steps[i]) * ac.r[j - i];
    auto rounded = static_cast<float>(output);
    const float error = d[j] - rounded;
    auto step = static_cast<float>(static_cast<double>(error) * mu);
    // Poisoned samples output NaN and take a zero step.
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
