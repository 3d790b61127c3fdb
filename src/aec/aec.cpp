// The C interface of the echo canceller: argument checks and errno.
#include <keltra/aec.h>

#include "aec/aec_engine.h"

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>

// Each handle owns its engine through the unique_ptr, so deleting the handle also frees the
// engine.
struct keltra_aec {
  std::unique_ptr<keltra::aec_engine> engine;
};

namespace {

constexpr sample_count kLowestRate = 8000;
constexpr sample_count kHighestRate = 96000;
// The longest bulk delay searched: ten seconds of audio at the rate.
constexpr sample_count kLongestDelaySeconds = 10;
// The longest echo path: a minute of audio at the rate.
constexpr sample_count kLongestTailSeconds = 60;

}  // namespace

// Limits scale with the rate: at 16000 Hz, tail may be up to 960000 samples and max_delay up to
// 160000. Any flag bit other than KELTRA_AEC_SUPPRESS is rejected.
keltra_aec *keltra_aec_create(sample_count rate, sample_count tail, sample_count max_delay,
                              unsigned flags) {
  if (rate < kLowestRate || rate > kHighestRate || tail < 1 ||
      tail > kLongestTailSeconds * rate || max_delay < 0 ||
      max_delay > kLongestDelaySeconds * rate || (flags & ~KELTRA_AEC_SUPPRESS) != 0) {
    errno = EINVAL;
    return nullptr;
  }
  // The nothrow new makes a failed allocation show up as nullptr and ENOMEM rather than an
  // exception.
  std::unique_ptr<keltra_aec> a(new (std::nothrow) keltra_aec);
  if (a) {
    a->engine = keltra::aec_engine::create(static_cast<std::size_t>(rate),
                                           static_cast<std::size_t>(tail),
                                           static_cast<std::size_t>(max_delay), flags);
  }
  // The engine returns nullptr when memory is short, so both failures report ENOMEM.
  if (!a || !a->engine) {
    errno = ENOMEM;
    return nullptr;
  }
  // The caller owns the handle from here on and frees it with keltra_aec_destroy.
  return a.release();
}

int keltra_aec_process(const float *far, const float *near, float *out, sample_count count,
                       keltra_aec *a) {
  // Null buffers are allowed only when count is 0.
  if (a == nullptr || count < 0 ||
      (count > 0 && (far == nullptr || near == nullptr || out == nullptr))) {
    errno = EINVAL;
    return -1;
  }
  // Output runs behind the input by keltra_aec_latency samples while the engine gathers whole
  // blocks.
  a->engine->process(far, near, out, static_cast<std::size_t>(count));
  return 0;
}

// At 16000 Hz the block is 256 samples, so latency is 256, or 512 with suppression.
sample_count keltra_aec_latency(keltra_aec *a) {
  if (a == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return static_cast<sample_count>(a->engine->latency());
}

double keltra_aec_delay(keltra_aec *a) {
  if (a == nullptr) {
    errno = EINVAL;
    return std::numeric_limits<double>::quiet_NaN();
  }
  return a->engine->delay();
}

double keltra_aec_drift(keltra_aec *a) {
  if (a == nullptr) {
    errno = EINVAL;
    return std::numeric_limits<double>::quiet_NaN();
  }
  return a->engine->drift();
}

double keltra_aec_erle(keltra_aec *a) {
  if (a == nullptr) {
    errno = EINVAL;
    return std::numeric_limits<double>::quiet_NaN();
  }
  return a->engine->erle();
}

sample_count keltra_aec_path_length(keltra_aec *a) {
  if (a == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return static_cast<sample_count>(a->engine->path_length());
}

int keltra_aec_path(float *path, sample_count n, keltra_aec *a) {
  // The order matters: a is checked for null before a->engine is read. The caller should size path
  // from keltra_aec_path_length.
  if (path == nullptr || a == nullptr || n < static_cast<sample_count>(a->engine->path_length())) {
    errno = EINVAL;
    return -1;
  }
  a->engine->path(path);
  return 0;
}

void keltra_aec_reset(keltra_aec *a) {
  // A null handle is ignored here, without setting errno.
  if (a != nullptr) a->engine->reset();
}

void keltra_aec_destroy(keltra_aec *a) { delete a; }
