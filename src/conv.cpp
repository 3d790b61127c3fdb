// The C interface of the convolution engine: argument checks and errno.
#include <keltra/conv.h>

#include "conv_engine.h"
#include "conv_plan.h"

#include <cerrno>
#include <cstddef>
#include <memory>
#include <new>

// Owns the engine; keltra_conv_destroy deletes the wrapper and so the engine.
struct keltra_conv {
  std::unique_ptr<keltra::convolution_engine> engine;
};

static_assert(KELTRA_CONV_MAX_BLOCK == keltra::kMaxPartitionSize,
              "the largest block is the largest partition");

namespace {

// A power of two has one bit set, so block & (block - 1) is zero: 512 & 511 is 0, while 768 & 767
// is 512.
bool valid_block(sample_count block) {
  return block >= KELTRA_CONV_MIN_BLOCK && block <= KELTRA_CONV_MAX_BLOCK &&
         (block & (block - 1)) == 0;
}

}  // namespace

keltra_conv *keltra_conv_create(const float *coef, sample_count n, sample_count block) {
  // Zero picks the default, which is then checked like any other block.
  if (block == 0) block = KELTRA_CONV_DEFAULT_BLOCK;
  if (coef == nullptr || n < 1 || !valid_block(block)) {
    errno = EINVAL;
    return nullptr;
  }
  // Beyond what any address space holds: refused before any size arithmetic
  // could overflow.
  if (static_cast<unsigned long long>(n) > (~std::size_t{0} >> 8)) {
    errno = ENOMEM;
    return nullptr;
  }
  // Either allocation failing, the wrapper or the engine, is reported as ENOMEM.
  std::unique_ptr<keltra_conv> conv(new (std::nothrow) keltra_conv);
  if (conv) {
    conv->engine = keltra::convolution_engine::create(coef, static_cast<std::size_t>(n),
                                                      static_cast<std::size_t>(block));
  }
  if (!conv || !conv->engine) {
    errno = ENOMEM;
    return nullptr;
  }
  return conv.release();
}

int keltra_conv_process(const float *in, float *out, sample_count count, keltra_conv *conv) {
  // A count of zero is accepted even with null buffers, and does nothing.
  if (conv == nullptr || count < 0 || (count > 0 && (in == nullptr || out == nullptr))) {
    errno = EINVAL;
    return -1;
  }
  if (count > 0) conv->engine->process(in, out, static_cast<std::size_t>(count));
  return 0;
}

void keltra_conv_reset(keltra_conv *conv) {
  // A null handle is ignored.
  if (conv != nullptr) conv->engine->reset();
}

void keltra_conv_destroy(keltra_conv *conv) { delete conv; }
