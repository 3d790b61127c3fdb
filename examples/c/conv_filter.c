/*
 * Filtering a buffer with a long FIR filter through keltra_conv, the
 * zero-latency convolution engine, fed in chunks of any size.
 *
 * The program filters half a second of noise at 48 kHz with an 8000-tap
 * decaying filter, in chunks of 4096 samples (and a short last one), and
 * checks every output against a direct sum in double precision. It prints
 * the largest difference and exits with 1 if it exceeds 1e-5 of the
 * output's RMS.
 */
#include <keltra/conv.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#define SAMPLES 24000
#define TAPS 8000
#define CHUNK 4096

/* A reproducible pseudo-random number in -0.5 .. 0.5. */
static float next_noise(unsigned *state) {
  *state = *state * 1664525u + 1013904223u;
  return (float)(*state >> 8) / 16777216.0f - 0.5f;
}

int main(void) {
  float *x = malloc(SAMPLES * sizeof *x);
  float *y = malloc(SAMPLES * sizeof *y);
  float *h = malloc(TAPS * sizeof *h);
  unsigned state = 1;
  keltra_conv *conv;
  sample_count at;
  double worst = 0.0, energy = 0.0;
  long t;
  int k;

  if (x == NULL || y == NULL || h == NULL) {
    fprintf(stderr, "conv_filter: out of memory\n");
    return 1;
  }
  for (t = 0; t < SAMPLES; ++t) x[t] = next_noise(&state);
  for (k = 0; k < TAPS; ++k) h[k] = next_noise(&state) * expf(-(float)k / 1500.0f);

  /* Block 4096: the chunks the program hands over are that large. */
  conv = keltra_conv_create(h, TAPS, CHUNK);
  if (conv == NULL) {
    perror("keltra_conv_create");
    return 1;
  }
  for (at = 0; at < SAMPLES; at += CHUNK) {
    sample_count count = SAMPLES - at < CHUNK ? SAMPLES - at : CHUNK;
    if (keltra_conv_process(x + at, y + at, count, conv) != 0) {
      perror("keltra_conv_process");
      return 1;
    }
  }
  keltra_conv_destroy(conv);

  /* The direct sum y[t] = sum_k h[k] x[t - k], in double. */
  for (t = 0; t < SAMPLES; ++t) {
    double sum = 0.0;
    for (k = 0; k < TAPS && k <= t; ++k) sum += (double)h[k] * (double)x[t - k];
    energy += sum * sum;
    if (fabs(sum - (double)y[t]) > worst) worst = fabs(sum - (double)y[t]);
  }
  worst /= sqrt(energy / SAMPLES);
  printf("conv_filter: %d samples through %d taps, largest error %.2g of the output rms\n",
         SAMPLES, TAPS, worst);
  free(x);
  free(y);
  free(h);
  return worst <= 1e-5 ? 0 : 1;
}
