// FIR benchmark over a shifting delay line with the program's own loop.
#include "common/filters.h"
#include "common/fir_workload.h"
#include "common/sizes.h"

#include <cstring>

namespace {

float taps[TAP];

void clear() { std::memset(taps, 0, sizeof taps); }

float filter(float input, const float *coef) { return fir(input, taps, coef, TAP); }

}  // namespace

int main() { return run_fir_workload({clear, filter}); }
