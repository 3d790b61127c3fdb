// Adaptive benchmark through keltra's frequency-domain adaptive filter: the
// engine keeps its own weights and learns once per block, so the workload
// hands it one block of input and desired samples at a time.
#include "common/adaptive_workload.h"
#include "common/sizes.h"

#include <keltra/fdaf.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// About a hundredth of the filter at full size. The small test builds keep
// four partitions, so that they still run every part of the engine.
constexpr int BLOCK = TAP >= 4096 ? 1024 : (TAP / 4 > 0 ? TAP / 4 : 1);
// The normalised step: learns about as fast as the sample-by-sample LMS
// programs do on this workload, with a final error as close to the noise.
constexpr float STEP = 0.05f;

keltra_fdaf *engine;

// The last chunk is shorter than a block (LOOP is no multiple of BLOCK): it
// is padded with zeros, and since the filter is causal the padding changes
// none of the real outputs.
float padded_input[BLOCK];
float padded_desired[BLOCK];
float padded_output[BLOCK];

void process(const float *input, const float *desired, float *output, int count) {
  if (count == BLOCK) {
    keltra_fdaf_process(input, desired, output, BLOCK, engine);
    return;
  }
  std::memset(padded_input, 0, sizeof padded_input);
  std::memset(padded_desired, 0, sizeof padded_desired);
  std::memcpy(padded_input, input, count * sizeof(float));
  std::memcpy(padded_desired, desired, count * sizeof(float));
  keltra_fdaf_process(padded_input, padded_desired, padded_output, BLOCK, engine);
  std::memcpy(output, padded_output, count * sizeof(float));
}

}  // namespace

int main() {
  engine = keltra_fdaf_create(TAP, BLOCK, STEP);
  if (engine == nullptr) {
    std::fprintf(stderr, "adaptive_filter_keltra_fdaf: cannot create the filter: %s\n",
                 std::strerror(errno));
    return 1;
  }
  const int status = run_adaptive_chunk_workload({BLOCK, process});
  keltra_fdaf_destroy(engine);
  return status;
}
