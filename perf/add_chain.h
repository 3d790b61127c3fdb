// The latency floor of the in-program filters, in its own translation unit so
// that, like fir, it is a real call the benchmark loop cannot fold away.
#pragma once

#include <cstdint>

// sum of v[0 .. n-1] in one float accumulator, in index order: n dependent
// float additions, the latency floor of an in-order single-precision sum.
// Built without fast-math and without contraction, so the compiler may
// neither vectorise nor reassociate it.
float add_chain(const float *v, std::int32_t n);
