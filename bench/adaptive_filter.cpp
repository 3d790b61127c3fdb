// Adaptive (FIR + LMS) benchmark over a shifting delay line with the
// program's own loops.
#include "common/adaptive_workload.h"
#include "common/filters.h"
#include "common/sizes.h"

#include <cstring>

namespace {

float taps[TAP];

void clear() { std::memset(taps, 0, sizeof taps); }

float filter(float input, const float *coef) { return fir(input, taps, coef, TAP); }

void update(float *coef, float step) { lms(coef, step, taps, TAP); }

}  // namespace

int main() { return run_adaptive_workload({clear, filter, update}); }
