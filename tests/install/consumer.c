/* A C program using an installed keltra: a dot product and a short filter
 * run, printed for the install test to check. */
#include <keltra/keltra.h>

#include <stdio.h>

int main(void) {
  static const float v[3] = {1.0f, 2.0f, 3.0f};
  static const float coef[4] = {0.0f, 0.0f, 0.0f, 1.0f};
  float ring[8] = {0};
  sample_count pos = 0;
  float y;

  keltra_put_lms_buf(1.0f, ring, 4, &pos);
  keltra_put_lms_buf(2.0f, ring, 4, &pos);
  keltra_put_lms_buf(3.0f, ring, 4, &pos);
  /* The window is now 4, 3, 2, 1: the last coefficient picks the oldest. */
  y = keltra_fir(4.0f, ring, coef, 4, &pos);

  printf("keltra_sdot %g\n", (double)keltra_sdot(3, v, v));
  printf("keltra_fir %g\n", (double)y);
  return 0;
}
