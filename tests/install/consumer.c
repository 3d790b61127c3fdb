/* A C program using an installed keltra: a dot product, a short filter run,
 * an adaptive filter learning one tap and a convolution engine, printed for
 * the install test to check. */
#include <keltra/conv.h>
#include <keltra/fdaf.h>
#include <keltra/keltra.h>

#include <stdio.h>

int main(void) {
  static const float v[3] = {1.0f, 2.0f, 3.0f};
  static const float coef[4] = {0.0f, 0.0f, 0.0f, 1.0f};
  float ring[8] = {0};
  sample_count pos = 0;
  float y;
  float x1 = 1.0f, d1 = 2.0f, y1 = 0.0f, tap = 0.0f;
  int i;
  keltra_fdaf *f = keltra_fdaf_create(1, 1, 0.5f);
  static const float taps[2] = {1.0f, 0.5f};
  float signal[3] = {2.0f, 0.0f, 0.0f};
  keltra_conv *conv = keltra_conv_create(taps, 2, 0);

  keltra_put_lms_buf(1.0f, ring, 4, &pos);
  keltra_put_lms_buf(2.0f, ring, 4, &pos);
  keltra_put_lms_buf(3.0f, ring, 4, &pos);
  /* The window is now 4, 3, 2, 1: the last coefficient picks the oldest. */
  y = keltra_fir(4.0f, ring, coef, 4, &pos);

  /* d = 2 x: the one weight goes to 2. */
  if (f == NULL) return 1;
  for (i = 0; i < 200; ++i) keltra_fdaf_process(&x1, &d1, &y1, 1, f);
  keltra_fdaf_coefficients(&tap, f);
  keltra_fdaf_destroy(f);

  /* In place: the impulse 2 comes back as 2 taps[k]. */
  if (conv == NULL) return 1;
  keltra_conv_process(signal, signal, 3, conv);
  keltra_conv_destroy(conv);

  printf("keltra_sdot %g\n", (double)keltra_sdot(3, v, v));
  printf("keltra_fir %g\n", (double)y);
  printf("keltra_fdaf %.3f\n", (double)tap);
  printf("keltra_conv %g %g %g\n", (double)signal[0], (double)signal[1], (double)signal[2]);
  return 0;
}
