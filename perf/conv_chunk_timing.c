/*
 * The C side of the Python speed comparison: the FIR workload through
 * keltra_conv, fed in chunks of a given size, timed with the monotonic
 * clock. perf/python_speed.py compiles and runs it beside the same work
 * done from Python.
 *
 *   conv_chunk_timing <taps> <samples> <block> <chunk> <repetitions>
 *
 * Prints one line per repetition: the seconds of one pass over the samples
 * (the engine reset before each pass, its creation not counted). An untimed
 * pass first brings the pages of the engine and the output in.
 */
#define _POSIX_C_SOURCE 199309L  /* clock_gettime under -std=c11 */

#include <keltra/conv.h>

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

int main(int argc, char **argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: %s taps samples block chunk repetitions\n", argv[0]);
    return 2;
  }
  const long taps = atol(argv[1]), samples = atol(argv[2]), block = atol(argv[3]);
  const long chunk = atol(argv[4]), repetitions = atol(argv[5]);
  if (taps < 1 || samples < 1 || block < 0 || chunk < 1 || repetitions < 1) {
    fprintf(stderr, "conv_chunk_timing: arguments must be positive (block may be 0)\n");
    return 2;
  }
  float *coef = malloc(sizeof(float) * (size_t)taps);
  float *in = malloc(sizeof(float) * (size_t)samples);
  float *out = malloc(sizeof(float) * (size_t)samples);
  if (!coef || !in || !out) {
    fprintf(stderr, "conv_chunk_timing: out of memory\n");
    return 1;
  }
  /* Uniform in [-0.5, 0.5): the speed of the transforms does not depend on
   * the values, as long as they are normal numbers. */
  unsigned state = 1;
  for (long i = 0; i < taps; ++i) {
    state = state * 1103515245u + 12345u;
    coef[i] = (float)((state >> 16) & 32767u) / 32768.0f - 0.5f;
  }
  for (long i = 0; i < samples; ++i) {
    state = state * 1103515245u + 12345u;
    in[i] = (float)((state >> 16) & 32767u) / 32768.0f - 0.5f;
  }
  keltra_conv *conv = keltra_conv_create(coef, taps, block);
  if (!conv) {
    perror("conv_chunk_timing: keltra_conv_create");
    return 1;
  }
  for (long r = -1; r < repetitions; ++r) {
    keltra_conv_reset(conv);
    const double start = now();
    for (long i = 0; i < samples; i += chunk) {
      const long count = samples - i < chunk ? samples - i : chunk;
      keltra_conv_process(in + i, out + i, count, conv);
    }
    if (r >= 0)
      printf("%.9f\n", now() - start);
  }
  keltra_conv_destroy(conv);
  free(coef);
  free(in);
  free(out);
  return 0;
}
