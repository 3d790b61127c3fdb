#include "multi_convolver.h"

#include "command_line.h"
#include "memory_check.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace keltra_tool {

MultiConvolver::MultiConvolver(const Planes &filters, long long taps, const Routing &routing,
                               long long block)
    : routing_(routing), block_(block), scratch_(static_cast<size_t>(block)) {
  for (const Path &path : routing_.paths) {
    keltra_conv *engine = keltra_conv_create(filters[path.filter].data(), taps, block);
    if (engine == nullptr) {
      const int error = errno;
      for (keltra_conv *made : engines_) keltra_conv_destroy(made);
      if (error == ENOMEM) {
        throw Failure(out_of_memory_message("an impulse response of " + std::to_string(taps) +
                                            " frames"));
      }
      throw Failure("cannot make a convolution engine: " + std::string(std::strerror(error)));
    }
    engines_.push_back(engine);
  }
}

MultiConvolver::~MultiConvolver() {
  for (keltra_conv *engine : engines_) keltra_conv_destroy(engine);
}

void MultiConvolver::process(const Planes &in, Planes &out) {
  std::vector<bool> written(static_cast<size_t>(routing_.outputs), false);
  for (size_t p = 0; p < engines_.size(); ++p) {
    const Path &path = routing_.paths[p];
    float *target = out[path.output].data();
    const bool first = !written[path.output];
    if (keltra_conv_process(in[path.input].data(), first ? target : scratch_.data(), block_,
                            engines_[p]) != 0) {
      throw Failure("the convolution engine refused a block: " + std::string(std::strerror(errno)));
    }
    if (!first) {
      for (long long i = 0; i < block_; ++i) target[i] += scratch_[i];
    }
    written[path.output] = true;
  }
}

double MultiConvolver::memory_needed(long long taps, long long paths, long long block) {
  // The engine's own figure: about 16 n bytes plus 48 times its largest
  // partition (at most 65536), per engine.
  const double largest = static_cast<double>(std::min<long long>(65536, std::max(block, taps)));
  return static_cast<double>(paths) * (16.0 * static_cast<double>(taps) + 48.0 * largest);
}

}  // namespace keltra_tool
