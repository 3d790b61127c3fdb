#include "fir_workload.h"

#include "random.h"
#include "run_protocol.h"
#include "sizes.h"

namespace {

fir_filter_step filter_step;
float coef[TAP];
// Written every iteration and never read: the dot product must still happen.
volatile float output;

// A true division, not a multiplication by the reciprocal, which would give
// other bits.
float draw_sample() { return static_cast<float>(rand15()) / 32767.0f - 0.5f; }

// The coefficients take the first TAP values of the random sequence.
void draw_coefficients() {
  for (int k = 0; k < TAP; ++k) {
    coef[k] = draw_sample();
  }
}

void prepare() { filter_step.clear(); }

void iterate(int) { output = filter_step.filter(draw_sample(), coef); }

}  // namespace

int run_fir_workload(const fir_filter_step &step) {
  filter_step = step;
  draw_coefficients();
  if (step.load != nullptr && !step.load(coef)) return 1;
  return run_benchmark({prepare, "running %iloop %itap FIR filter\n", iterate,
                        "hit retun key to exit", nullptr});
}
