/*
 * Drives the adaptive benchmark: each iteration draws a noisy sawtooth sample d and delays it by
 * DELAY to make the filter's input. That input then either goes straight through the plugged-in
 * step, which filters and adapts at once, or is logged and handed to an engine one chunk at a
 * time. Both paths fill desired_log and output_log, which dump prints after the key. The step is
 * copied into a file-wide variable before run_benchmark calls prepare, iterate and dump in turn.
 */
#include "adaptive_workload.h"

#include "filters.h"
#include "random.h"
#include "run_protocol.h"
#include "sizes.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr int PERIOD = 1499;   // sawtooth period in iterations
constexpr double MU = 1e-6;    // LMS step size
constexpr const char *adaptive_banner =
    "running %iloop %itap adaptive filter (FIR filter + LMS algorithm)\n";
constexpr const char *adaptive_prompt = "hit retun key to proceed or ctrl-C to exit";

adaptive_filter_step filter_step;
adaptive_chunk_step chunk_step;
float coef[TAP];
float desired_log[LOOP];
float output_log[LOOP];
float input_log[LOOP];  // chunked engines only: the filter inputs, handed over chunk by chunk

void clear_logs() {
  std::memset(desired_log, 0, sizeof desired_log);
  std::memset(output_log, 0, sizeof output_log);
}

// The desired sample of iteration i: sawtooth plus noise.
float make_desired(int i) {
  // saw runs from -0.5 to just under 0.5; for example, i = 1500 gives 1 / 1499 - 0.5, about
  // -0.4993.
  const float saw = static_cast<float>(i % PERIOD) / 1499.0f - 0.5f;
  const int r = rand15();
  // Noise in 0 .. 1 plus saw, minus 0.5, puts d in -1 .. about 0.9993.
  return (static_cast<float>(r) / 32767.0f + saw) - 0.5f;
}

void prepare() {
  filter_step.clear();
  std::memset(coef, 0, sizeof coef);
  clear_logs();
}

void iterate(int i) {
  const float d = make_desired(i);
  const float u = delay(d);
  const float y = filter_step.filter(u, coef);
  const float e = d - y;
  // The error is scaled in double and rounded once to float, so every run gets the same bits.
  const auto step = static_cast<float>(static_cast<double>(e) * MU);
  // Must follow filter in the same iteration: it adapts along the window that filter just pushed u
  // into.
  filter_step.update(coef, step);
  output_log[i] = y;
  desired_log[i] = d;
}

void prepare_chunks() {
  clear_logs();
  std::memset(input_log, 0, sizeof input_log);
}

void iterate_chunks(int i) {
  const float d = make_desired(i);
  input_log[i] = delay(d);
  desired_log[i] = d;
  const int done = i + 1;
  if (done % chunk_step.chunk == 0 || done == LOOP) {
    // With chunk 4 and LOOP 10, calls come at done 4 and 8, then at 10 with count 2 and first 8.
    const int count = done % chunk_step.chunk == 0 ? chunk_step.chunk : done % chunk_step.chunk;
    const int first = done - count;
    chunk_step.process(input_log + first, desired_log + first, output_log + first, count);
  }
}

int dump() {
  for (int i = 0; i < LOOP; ++i) {
    std::printf("%15.12f\t%15.12f\n", static_cast<double>(desired_log[i]),
                static_cast<double>(output_log[i]));
  }
  // A full disk or a closed pipe must not pass for a complete dump.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fputs("\nthe results could not be written to standard output\n", stderr);
    return 1;
  }
  return 0;
}

}  // namespace

int run_adaptive_workload(const adaptive_filter_step &step) {
  filter_step = step;
  return run_benchmark({prepare, adaptive_banner, iterate, adaptive_prompt, dump});
}

int run_adaptive_chunk_workload(const adaptive_chunk_step &step) {
  chunk_step = step;
  return run_benchmark({prepare_chunks, adaptive_banner, iterate_chunks, adaptive_prompt, dump});
}
