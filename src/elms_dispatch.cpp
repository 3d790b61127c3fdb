// Picks the exact LMS engine's kernel once, from what the processor reports.
#include "elms_kernel.h"

namespace keltra {
namespace elms {

namespace {

const kernel &probe() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return avx512_kernel();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return avx2_kernel();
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
