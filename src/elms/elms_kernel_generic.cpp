// Portable sweep for any x86-64 (and any other processor GCC or Clang
// targets): four-lane vectors of the compiler's vector extension, multiply
// and add rounded separately.
#include <cstring>

#define KELTRA_ELMS_TARGET

namespace {

struct generic {
  typedef float reg __attribute__((vector_size(16)));
  static constexpr int kWidth = 4;
  static reg load(const float *p) {
    reg v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  static void store(float *p, reg v) { std::memcpy(p, &v, sizeof v); }
  static reg broadcast(float x) { return reg{x, x, x, x}; }
  static reg zero() { return reg{0.0f, 0.0f, 0.0f, 0.0f}; }
  static reg fmadd(reg a, reg b, reg c) { return a * b + c; }
  static constexpr bool kFused = false;
  static float madd(float a, float b, float c) { return a * b + c; }
  static float sum(reg v) { return (v[0] + v[1]) + (v[2] + v[3]); }
};

}  // namespace

#include "elms/elms_sweep.h"

namespace keltra {
namespace elms {

const kernel &generic_kernel() {
  static const kernel k = make_kernel<generic, 8>("generic");
  return k;
}

}  // namespace elms
}  // namespace keltra
