/*
 * Identifying an unknown system exactly with keltra_elms, the exact
 * sample-by-sample LMS engine.
 *
 * The unknown system is a 32-tap FIR filter; its input is noise and its
 * output, without any noise, is the desired signal. LMS then converges to
 * the system itself: the program runs 20000 samples, one call per sample
 * as a control loop would, and checks that every learnt tap equals the
 * system's within 1e-4, and that the last outputs match the desired signal
 * as closely. It exits with 1 otherwise.
 */
#include <keltra/elms.h>

#include <math.h>
#include <stdio.h>

#define TAPS 32
#define SAMPLES 20000

static float next_noise(unsigned *state) {
  *state = *state * 1664525u + 1013904223u;
  return (float)(*state >> 8) / 16777216.0f - 0.5f;
}

int main(void) {
  float system[TAPS], learnt[TAPS], history[TAPS] = {0};
  unsigned state = 3;
  double worst_tap = 0.0, worst_output = 0.0;
  keltra_elms *f;
  long t;
  int k;

  for (k = 0; k < TAPS; ++k) system[k] = next_noise(&state);

  /* Input power 1/12 and 32 taps: mu = 0.1 is well inside LMS's stable
   * range (mu < 2 / (TAPS * power) = 0.75). One thread: a sample per call. */
  f = keltra_elms_create(TAPS, 0.1f, 1);
  if (f == NULL) {
    perror("keltra_elms_create");
    return 1;
  }
  for (t = 0; t < SAMPLES; ++t) {
    float x = next_noise(&state), d = 0.0f, y;
    for (k = TAPS - 1; k > 0; --k) history[k] = history[k - 1];
    history[0] = x;
    for (k = 0; k < TAPS; ++k) d += system[k] * history[k];
    /* y is the output for x with the weights so far; then they adapt. */
    if (keltra_elms_process(&x, &d, &y, 1, f) != 0) {
      perror("keltra_elms_process");
      return 1;
    }
    if (t >= SAMPLES - 100 && fabs((double)d - y) > worst_output) worst_output = fabs((double)d - y);
  }
  if (keltra_elms_coefficients(learnt, f) != 0) {
    perror("keltra_elms_coefficients");
    return 1;
  }
  keltra_elms_destroy(f);

  for (k = 0; k < TAPS; ++k) {
    if (fabs((double)learnt[k] - system[k]) > worst_tap) worst_tap = fabs((double)learnt[k] - system[k]);
  }
  printf("elms_identify: %d taps identified; largest tap error %.2g, "
         "largest output error over the last 100 samples %.2g\n", TAPS, worst_tap, worst_output);
  return worst_tap < 1e-4 && worst_output < 1e-4 ? 0 : 1;
}
