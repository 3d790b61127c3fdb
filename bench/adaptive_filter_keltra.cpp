// Adaptive (FIR + LMS) benchmark through keltra: filter and update both run
// along the same window of the doubled ring, with no shift.
#include "common/adaptive_workload.h"
#include "common/sizes.h"

#include <keltra/keltra.h>

#include <cstring>

namespace {

float ring[2 * TAP];
sample_count ring_pos;

void clear() {
  std::memset(ring, 0, sizeof ring);
  ring_pos = 0;
}

float filter(float input, const float *coef) {
  return keltra_fir(input, ring, coef, TAP, &ring_pos);
}

// ring_pos is where keltra_fir just left it, so the update runs along the
// window that produced the output.
void update(float *coef, float step) { keltra_lms(coef, step, ring, TAP, ring_pos); }

}  // namespace

int main() { return run_adaptive_workload({clear, filter, update}); }
