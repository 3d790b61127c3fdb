/*
 * Steps the shared 32-bit state and returns its bits 16 to 30.
 */
#include "random.h"

std::uint32_t rand15_state = 1;

int rand15() {
  rand15_state = rand15_state * 1103515245u + 12345u;
  return static_cast<int>((rand15_state >> 16) & 32767u);
}
