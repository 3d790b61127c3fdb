// Adaptive (FIR + LMS) benchmark through keltra's exact LMS engine: the same
// sample-by-sample recurrence as adaptive_filter_keltra, taken in chunks by
// an engine that keeps its own weights and shares them among all cores.
#include "common/adaptive_workload.h"
#include "common/sizes.h"

#include <keltra/elms.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr float MU = 1e-6f;  // the workload's step size
// A progress mark's worth of iterations per call: many whole blocks of the
// engine, and the team wakes once per mark.
constexpr int CHUNK = PROGRESS_EVERY;

keltra_elms *engine;

void process(const float *input, const float *desired, float *output, int count) {
  keltra_elms_process(input, desired, output, count, engine);
}

}  // namespace

int main() {
  engine = keltra_elms_create(TAP, MU, 0);  // one thread per core
  if (engine == nullptr) {
    std::fprintf(stderr, "cannot create the LMS engine: %s\n", std::strerror(errno));
    return 1;
  }
  const int status = run_adaptive_chunk_workload({CHUNK, process});
  keltra_elms_destroy(engine);
  return status;
}
