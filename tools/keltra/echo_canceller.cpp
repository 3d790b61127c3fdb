#include "echo_canceller.h"

#include "command_line.h"
#include "memory_check.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace keltra_tool {

EchoCanceller::EchoCanceller(int far_channels, int mic_channels, const EchoSettings &settings)
    : settings_(settings), far_channels_(far_channels) {
  for (int c = 0; c < mic_channels; ++c) {
    keltra_fdaf *f = keltra_fdaf_create(settings.taps, settings.block, settings.step);
    if (f == nullptr) {
      const int error = errno;
      for (keltra_fdaf *made : filters_) keltra_fdaf_destroy(made);
      if (error == ENOMEM) {
        throw Failure(out_of_memory_message("an echo filter of " + count_of(settings.taps, "tap")));
      }
      throw Failure("cannot make the echo filter: " + std::string(std::strerror(error)));
    }
    filters_.push_back(f);
  }
}

EchoCanceller::~EchoCanceller() {
  for (keltra_fdaf *f : filters_) keltra_fdaf_destroy(f);
}

void EchoCanceller::process(const Planes &far, const Planes &mic, Planes &out, Planes &echo,
                            long long count) {
  for (size_t c = 0; c < filters_.size(); ++c) {
    const float *x = far[far_channels_ == 1 ? 0 : c].data();
    const float *d = mic[c].data();
    float *y = echo[c].data();
    if (keltra_fdaf_process(x, d, y, count, filters_[c]) != 0) {
      throw Failure("the echo filter refused a block: " + std::string(std::strerror(errno)));
    }
    float *e = out[c].data();
    for (long long i = 0; i < count; ++i) e[i] = d[i] - y[i];
  }
}

void EchoCanceller::filter(int channel, float *taps) {
  if (keltra_fdaf_coefficients(taps, filters_[static_cast<size_t>(channel)]) != 0) {
    throw Failure("cannot read the echo filter: " + std::string(std::strerror(errno)));
  }
}

}  // namespace keltra_tool
