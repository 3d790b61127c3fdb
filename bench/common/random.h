// The programs' pseudo-random generator.
#pragma once

#include <cstdint>

// The portable generator given as an example in the C standard: a 32-bit
// state that starts at 1 and steps as state * 1103515245 + 12345 (mod 2^32);
// each draw returns bits 16..30, so 0 .. 32767. The platform's rand() ranges
// up to 2^31 - 1, and the programs scale by 32767.0, so they need exactly
// this range; every run draws the same sequence.
constexpr int RAND15_MAX = 32767;

// The generator's state, program-wide; it starts at 1.
extern std::uint32_t rand15_state;

// Draws the next value, 0 .. RAND15_MAX.
int rand15();
