/*
 * Wraps one keltra_aec engine per microphone channel, all made with the same rate, tail, delay
 * range and flags. The constructor builds them in channel order and, if any fails, destroys those
 * already made before throwing. process runs each engine over its own microphone plane with the
 * far plane that echoes in it. latency and path_length are read from the first engine, while
 * findings and path read the chosen channel's engine. A failing engine call becomes a Failure
 * carrying the errno text.
 */
#include "echo_canceller.h"

#include "command_line.h"
#include "memory_check.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace keltra_tool {

namespace {

// ENOMEM gets the shared out-of-memory wording; any other errno, such as settings the engine
// refuses, gets its strerror text.
[[noreturn]] void creation_failed(int error, const std::string &what) {
  if (error == ENOMEM) throw Failure(out_of_memory_message(what));
  throw Failure("cannot make " + what + ": " + std::string(std::strerror(error)));
}

}  // namespace

EchoCanceller::EchoCanceller(int far_channels, int mic_channels, const EchoSettings &settings)
    : far_channels_(far_channels) {
  const unsigned flags = settings.suppress ? KELTRA_AEC_SUPPRESS : 0u;
  for (int c = 0; c < mic_channels; ++c) {
    keltra_aec *a = keltra_aec_create(settings.rate, settings.tail, settings.max_delay, flags);
    if (a == nullptr) {
      // errno is saved first, because destroying the engines already made could overwrite it.
      const int error = errno;
      for (keltra_aec *made : cancellers_) keltra_aec_destroy(made);
      creation_failed(error, "an echo canceller of " + count_of(settings.tail, "tap"));
    }
    cancellers_.push_back(a);
  }
}

EchoCanceller::~EchoCanceller() {
  for (keltra_aec *a : cancellers_) keltra_aec_destroy(a);
}

// Every engine was created with the same settings, so the first one's latency stands for all
// channels.
long long EchoCanceller::latency() { return keltra_aec_latency(cancellers_.front()); }

void EchoCanceller::process(const Planes &far, const Planes &mic, Planes &out, long long count) {
  for (size_t c = 0; c < cancellers_.size(); ++c) {
    // With a single far plane, every microphone channel is fed that plane; otherwise channel c is
    // fed far plane c.
    const float *x = far[far_channels_ == 1 ? 0 : c].data();
    if (keltra_aec_process(x, mic[c].data(), out[c].data(), count, cancellers_[c]) != 0) {
      throw Failure("the echo canceller refused a block: " + std::string(std::strerror(errno)));
    }
  }
}

EchoFindings EchoCanceller::findings(int channel) {
  keltra_aec *a = cancellers_[static_cast<size_t>(channel)];
  return {keltra_aec_delay(a), keltra_aec_drift(a), keltra_aec_erle(a)};
}

long long EchoCanceller::path_length() { return keltra_aec_path_length(cancellers_.front()); }

void EchoCanceller::path(int channel, float *taps) {
  if (keltra_aec_path(taps, path_length(), cancellers_[static_cast<size_t>(channel)]) != 0) {
    throw Failure("cannot read the echo path: " + std::string(std::strerror(errno)));
  }
}

}  // namespace keltra_tool
