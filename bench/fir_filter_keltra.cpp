// FIR benchmark through keltra: the history lives in a doubled ring, so a
// sample costs two stores and one OpenBLAS dot product, with no shift.
#include "common/fir_workload.h"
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

}  // namespace

int main() { return run_fir_workload({clear, filter}); }
