// The vector kernel of the exact LMS engine: one pass over a slice of the
// weights that applies the pending updates and takes the new dot products.
#pragma once

#include <cstddef>

namespace keltra {
namespace elms {

// The largest block any kernel uses; arrays sized by it hold one block.
constexpr int kMaxBlock = 16;

// One pass over `length` weights of a slice, stored in reverse tap order
// (slice element m weighs the input that h[m] holds in the window of the
// oldest pending sample). With P pending steps and Bo outputs:
//
//   w[m] += steps[i] * h[i + m]          for i = 0 .. P-1, in this order
//   partial[j] = sum_m w[m] * h[P + j + m]   for j = 0 .. Bo-1
//
// so h must hold length + P + Bo - 1 inputs, oldest first.
using sweep_fn = void (*)(float *w, const float *h, std::ptrdiff_t length, const float *steps,
                          float *partial);

struct kernel {
  const char *name;
  int block;  // B: samples per block, <= kMaxBlock
  // Whether w[m] += step * h rounds once (a fused multiply-add) or twice;
  // anything that applies pending updates outside the sweep must round the
  // same way, or the weights read out differ from the ones the sweep keeps.
  bool fused;
  // sweep[P == B][Bo == B]; the other count is always 1
  sweep_fn sweep[2][2];
};

// The fastest kernel this processor runs.
const kernel &select_kernel();

const kernel &generic_kernel();
const kernel &avx2_kernel();
const kernel &avx512_kernel();

}  // namespace elms
}  // namespace keltra
