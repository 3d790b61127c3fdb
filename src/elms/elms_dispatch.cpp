// Picks the exact LMS engine's kernel once, from what the processor reports.
#include "elms/elms_kernel.h"
#include "common/simd.h"

namespace keltra {
namespace elms {

namespace {

const kernel &probe() {
#if KELTRA_HAS_X86_DISPATCH
  if (simd::use_avx512f()) return avx512_kernel();
  if (simd::use_avx2_fma()) return avx2_kernel();
#endif
  return generic_kernel();
}

}  // namespace

const kernel &select_kernel() {
  static const kernel &chosen = probe();
  return chosen;
}

}  // namespace elms
}  // namespace keltra
