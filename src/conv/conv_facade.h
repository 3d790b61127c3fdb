// What the C interfaces of the one-channel and matrix engines share:
// argument checks with errno, and the filters both swap in.
#pragma once

#include <keltra/conv.h>

#include "conv/conv_engine.h"

#include <cstddef>
#include <cstdint>
#include <memory>

struct keltra_conv_filter {
  // The identity of the engine it was made for (never reused, unlike the
  // engine's address once it is destroyed).
  std::uint64_t engine;
  std::unique_ptr<keltra::path_filter> filter;
};

namespace keltra {

// An engine of inputs x outputs paths of n taps; nullptr with errno set.
std::unique_ptr<convolution_engine> create_engine(const float *coef, sample_count n,
                                                  sample_count inputs, sample_count outputs,
                                                  sample_count block);
// A filter of n taps for engine; nullptr with errno set.
keltra_conv_filter *create_filter(const convolution_engine *engine, const float *coef,
                                  sample_count n);
// Swaps filter into path of engine (which then owns it); -1 with errno.
int swap_filter(convolution_engine *engine, std::size_t path, keltra_conv_filter *filter,
                sample_count fade);
// Worker threads for engine (nullptr: EINVAL); -1 with errno.
int set_workers(convolution_engine *engine, int workers, int priority);

}  // namespace keltra
