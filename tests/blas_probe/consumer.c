/* Calls keltra built on a stand-in BLAS: the processor count shows that the
 * calls reached the stand-in, the filter output that lengths arrive intact. */
#include <keltra/keltra.h>
#include <stdio.h>

int main(void) {
  float ring[8] = {0};
  const float coef[4] = {1, 10, 100, 1000};
  sample_count pos = 0;
  float y = 0;
  for (int i = 1; i <= 4; ++i) y = keltra_fir((float)i, ring, coef, 4, &pos);
  keltra_set_num_threads(3);
  printf("procs=%d threads=%d fir=%g version=%d.%d.%d\n", (int)keltra_get_num_procs(),
         (int)keltra_get_num_threads(), (double)y, KELTRA_VERSION_MAJOR, KELTRA_VERSION_MINOR,
         KELTRA_VERSION_PATCH);
  return 0;
}
