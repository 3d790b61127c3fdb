/* Stands in for a BLAS with 32-bit integers: the same cblas_sdot name, but
 * the length is an int, as in an LP64 build. Configuring keltra against it
 * must fail. */
float cblas_sdot(int n, const float *x, int incx, const float *y, int incy) {
  float sum = 0.0f;
  for (int i = 0; i < n; ++i) sum += x[i * incx] * y[i * incy];
  return sum;
}
