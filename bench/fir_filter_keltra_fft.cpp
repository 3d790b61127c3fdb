// FIR benchmark through keltra's convolution engine: the filter is split into
// partitions computed with FFTs, so a sample costs a short direct sum plus a
// share of a few transforms, with no added delay. The engine keeps its own
// copy of the coefficients, made before the timed loop.
#include "common/fir_workload.h"
#include "common/sizes.h"

#include <keltra/conv.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

keltra_conv *engine;

bool load(const float *coef) {
  // Block 0: the engine's default, the one for one sample per call.
  engine = keltra_conv_create(coef, TAP, 0);
  if (engine == nullptr) {
    std::fprintf(stderr, "fir_filter_keltra_fft: cannot create the convolution engine: %s\n",
                 std::strerror(errno));
    return false;
  }
  return true;
}

void clear() {
  if (engine != nullptr) keltra_conv_reset(engine);
}

float filter(float input, const float *) {
  float output = 0.0f;
  keltra_conv_process(&input, &output, 1, engine);
  return output;
}

}  // namespace

int main() {
  const int status = run_fir_workload({clear, filter, load});
  keltra_conv_destroy(engine);
  return status;
}
