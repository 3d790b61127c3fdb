/*
 * Adds n floats one after another; n <= 0 returns 0.
 */
#include "add_chain.h"

float add_chain(const float *v, std::int32_t n) {
  float sum = 0.0f;
  for (std::int32_t k = 0; k < n; ++k) {
    sum += v[k];
  }
  return sum;
}
