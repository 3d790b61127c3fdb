// The sweep of the exact LMS engine, written once over a vector type V and
// instantiated per instruction set. Before including, define
// KELTRA_ELMS_TARGET as the target attribute of that instruction set (or as
// nothing) and V's functions with it; every instantiation lives in its
// translation unit's anonymous namespace, so no inline copy compiled for one
// instruction set can stand in for another's.
#pragma once

#include "elms/elms_kernel.h"

namespace {

// The tail rounds like the vectors (V::madd), so a weight takes the same
// value whichever part of the pass it falls in.
//
// Fused pass: each weight vector takes its P pending updates in sample order
// (the order of the per-sample recurrence) and is stored back, then feeds
// the Bo dot products while still in a register.
template <class V, int P, int Bo>
KELTRA_ELMS_TARGET void sweep(float *w, const float *h, std::ptrdiff_t length,
                              const float *steps, float *partial) {
  using reg = typename V::reg;
  reg s[P];
  reg acc[Bo];
#pragma GCC unroll 16
  for (int i = 0; i < P; ++i) s[i] = V::broadcast(steps[i]);
#pragma GCC unroll 16
  for (int j = 0; j < Bo; ++j) acc[j] = V::zero();

  std::ptrdiff_t m = 0;
  for (; m + V::kWidth <= length; m += V::kWidth) {
    reg wv = V::load(w + m);
#pragma GCC unroll 16
    for (int i = 0; i < P; ++i) wv = V::fmadd(s[i], V::load(h + i + m), wv);
    V::store(w + m, wv);
#pragma GCC unroll 16
    for (int j = 0; j < Bo; ++j) acc[j] = V::fmadd(wv, V::load(h + P + j + m), acc[j]);
  }

  float tail[Bo] = {};
  for (; m < length; ++m) {
    float wm = w[m];
    for (int i = 0; i < P; ++i) wm = V::madd(steps[i], h[i + m], wm);
    w[m] = wm;
    for (int j = 0; j < Bo; ++j) tail[j] += wm * h[P + j + m];
  }
  for (int j = 0; j < Bo; ++j) partial[j] = V::sum(acc[j]) + tail[j];
}

// The kernel table of V with block B.
template <class V, int B>
keltra::elms::kernel make_kernel(const char *name) {
  return {name, B, V::kFused, {{sweep<V, 1, 1>, sweep<V, 1, B>}, {sweep<V, B, 1>, sweep<V, B, B>}}};
}

}  // namespace
