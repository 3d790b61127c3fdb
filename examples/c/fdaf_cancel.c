/*
 * Cancelling an echo with keltra_fdaf, the frequency-domain adaptive filter.
 *
 * A far-end signal x (noise) reaches the microphone through an unknown echo
 * path of 600 taps, with faint noise added: d = path * x + noise. The
 * filter learns the path from x and d, block by block; the microphone
 * signal minus the filter's output, e = d - y, is what is left of the echo.
 * The program checks that the echo is attenuated by more than 40 dB over the
 * last second (echo return loss enhancement) and that the learnt taps are
 * the echo path's within 1% of its norm, and exits with 1 otherwise.
 */
#include <keltra/fdaf.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#define RATE 16000
#define SECONDS 8
#define SAMPLES (RATE * SECONDS)
#define PATH 600
#define TAPS 1024  /* the filter is longer than the echo path */
#define BLOCK 256

static float next_noise(unsigned *state) {
  *state = *state * 1664525u + 1013904223u;
  return (float)(*state >> 8) / 16777216.0f - 0.5f;
}

int main(void) {
  float *x = malloc(SAMPLES * sizeof *x);
  float *d = malloc(SAMPLES * sizeof *d);
  float *y = malloc(SAMPLES * sizeof *y);
  float path[PATH], learnt[TAPS];
  unsigned state = 7;
  keltra_fdaf *f;
  double mic = 0.0, left = 0.0, miss = 0.0, norm = 0.0, erle;
  long t;
  int k;

  if (x == NULL || d == NULL || y == NULL) {
    fprintf(stderr, "fdaf_cancel: out of memory\n");
    return 1;
  }
  for (k = 0; k < PATH; ++k) path[k] = next_noise(&state) * expf(-(float)k / 100.0f);
  for (t = 0; t < SAMPLES; ++t) x[t] = next_noise(&state);
  for (t = 0; t < SAMPLES; ++t) {
    double echo = 0.0;
    for (k = 0; k < PATH && k <= t; ++k) echo += (double)path[k] * (double)x[t - k];
    d[t] = (float)echo + 1e-4f * next_noise(&state);
  }

  f = keltra_fdaf_create(TAPS, BLOCK, 0.2f);
  if (f == NULL) {
    perror("keltra_fdaf_create");
    return 1;
  }
  /* SAMPLES is a whole number of blocks; a stream that is not would be
   * padded with zeros to one. */
  if (keltra_fdaf_process(x, d, y, SAMPLES, f) != 0 || keltra_fdaf_coefficients(learnt, f) != 0) {
    perror("keltra_fdaf");
    return 1;
  }
  keltra_fdaf_destroy(f);

  for (t = SAMPLES - RATE; t < SAMPLES; ++t) {
    mic += (double)d[t] * d[t];
    left += ((double)d[t] - y[t]) * ((double)d[t] - y[t]);
  }
  erle = 10.0 * log10(mic / left);
  for (k = 0; k < TAPS; ++k) {
    double want = k < PATH ? path[k] : 0.0;
    miss += (learnt[k] - want) * (learnt[k] - want);
    norm += want * want;
  }
  miss = sqrt(miss / norm);
  printf("fdaf_cancel: echo attenuated by %.1f dB over the last second; "
         "taps off by %.2g of the path's norm\n", erle, miss);
  free(x);
  free(d);
  free(y);
  return erle > 40.0 && miss < 0.01 ? 0 : 1;
}
