// The C interface of the convolution engines (one channel and matrix):
// argument checks and errno.
#include <keltra/conv.h>
#include <keltra/convm.h>

#include "common/fp_mode.h"
#include "conv/conv_engine.h"
#include "conv/conv_facade.h"
#include "conv/conv_plan.h"

#include <sched.h>

#include <cerrno>
#include <cstddef>
#include <memory>
#include <new>

// Owns the engine, which destroy frees along with the wrapper.
struct keltra_conv {
  std::unique_ptr<keltra::convolution_engine> engine;
};

static_assert(KELTRA_CONV_MAX_BLOCK == keltra::kMaxPartitionSize,
              "the largest block is the largest partition");

namespace keltra {

// Only a single set bit leaves block & (block - 1) at zero. For example, 1024 & 1023 is 0, while
// 1536 & 1535 is 1024.
bool valid_block(sample_count block) {
  return block >= KELTRA_CONV_MIN_BLOCK && block <= KELTRA_CONV_MAX_BLOCK &&
         (block & (block - 1)) == 0;
}

// Engines for n taps per path and `paths` paths; errno set on failure.
std::unique_ptr<convolution_engine> create_engine(const float *coef, sample_count n,
                                                  sample_count inputs, sample_count outputs,
                                                  sample_count block) {
  // Zero selects the default block, which is then validated like any other.
  if (block == 0) block = KELTRA_CONV_DEFAULT_BLOCK;
  if (coef == nullptr || n < 1 || inputs < 1 || outputs < 1 ||
      inputs > KELTRA_CONVM_MAX_CHANNELS || outputs > KELTRA_CONVM_MAX_CHANNELS ||
      !valid_block(block)) {
    errno = EINVAL;
    return nullptr;
  }
  // Beyond what any address space holds: refused before any size arithmetic
  // could overflow.
  if (static_cast<unsigned long long>(n) > (~std::size_t{0} >> 20)) {
    errno = ENOMEM;
    return nullptr;
  }
  std::unique_ptr<convolution_engine> engine = convolution_engine::create(
      coef, static_cast<std::size_t>(n), static_cast<std::size_t>(inputs),
      static_cast<std::size_t>(outputs), static_cast<std::size_t>(block));
  // Any null engine is reported as ENOMEM, since the arguments were already checked.
  if (!engine) errno = ENOMEM;
  return engine;
}

keltra_conv_filter *create_filter(const convolution_engine *engine, const float *coef,
                                  sample_count n) {
  // A filter may have fewer taps than the engine was made with, but never more.
  if (engine == nullptr || coef == nullptr || n < 1 ||
      static_cast<unsigned long long>(n) > engine->taps()) {
    errno = EINVAL;
    return nullptr;
  }
  std::unique_ptr<keltra_conv_filter> f(new (std::nothrow) keltra_conv_filter);
  if (f) {
    // Records which engine the filter belongs to, so that swap_filter can refuse it on any other
    // engine.
    f->engine = engine->identity();
    f->filter = engine->make_filter(coef, static_cast<std::size_t>(n));
  }
  if (!f || !f->filter) {
    errno = ENOMEM;
    return nullptr;
  }
  return f.release();
}

int swap_filter(convolution_engine *engine, std::size_t path, keltra_conv_filter *filter,
                sample_count fade) {
  if (filter == nullptr || filter->engine != engine->identity() || fade < 0) {
    errno = EINVAL;
    return -1;
  }
  // On success the engine takes the filter's contents and the handle is deleted, so the caller
  // must not use or destroy it again. On failure the caller still owns it.
  engine->swap(path, filter->filter.release(), static_cast<std::size_t>(fade));
  delete filter;
  return 0;
}

int set_workers(convolution_engine *engine, int workers, int priority) {
  // The priority must lie between 0 and the highest SCHED_FIFO priority.
  if (engine == nullptr || workers < 0 || workers > KELTRA_CONV_MAX_WORKERS || priority < 0 ||
      priority > sched_get_priority_max(SCHED_FIFO)) {
    errno = EINVAL;
    return -1;
  }
  // A priority not permitted is no error, though the thread call that
  // finds so may leave EPERM in errno: errno is set only on failure.
  const int saved = errno;
  const int error = engine->set_workers(static_cast<std::size_t>(workers), priority);
  errno = error != 0 ? error : saved;
  return error != 0 ? -1 : 0;
}

}  // namespace keltra

keltra_conv *keltra_conv_create(const float *coef, sample_count n, sample_count block) {
  // One input and one output; create_engine has set errno on failure.
  std::unique_ptr<keltra::convolution_engine> engine =
      keltra::create_engine(coef, n, 1, 1, block);
  if (!engine) return nullptr;
  keltra_conv *conv = new (std::nothrow) keltra_conv;
  if (conv == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  conv->engine = std::move(engine);
  return conv;
}

int keltra_conv_process(const float *in, float *out, sample_count count, keltra_conv *conv) {
  if (conv == nullptr || count < 0 || (count > 0 && (in == nullptr || out == nullptr))) {
    errno = EINVAL;
    return -1;
  }
  if (count > 0) {
    // The floating-point mode switches only for long calls. A call of 100 samples runs in the
    // caller's mode, while one of 256 or more flushes subnormals for its duration.
    const keltra::flush_subnormals mode(static_cast<std::size_t>(count) >=
                                         keltra::kFlushMinCount);
    // The single buffer pointers, passed by address, serve as one-element arrays of channel
    // pointers.
    conv->engine->process(&in, &out, static_cast<std::size_t>(count));
  }
  return 0;
}

void keltra_conv_reset(keltra_conv *conv) {
  if (conv != nullptr) conv->engine->reset();
}

void keltra_conv_destroy(keltra_conv *conv) { delete conv; }

keltra_conv_filter *keltra_conv_filter_create(keltra_conv *conv, const float *coef,
                                              sample_count n) {
  // A null handle becomes a null engine, which create_filter refuses with EINVAL.
  return keltra::create_filter(conv != nullptr ? conv->engine.get() : nullptr, coef, n);
}

int keltra_conv_swap(keltra_conv *conv, keltra_conv_filter *filter, sample_count fade) {
  if (conv == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // Path 0 is the only path of a one-channel engine.
  return keltra::swap_filter(conv->engine.get(), 0, filter, fade);
}

void keltra_conv_filter_destroy(keltra_conv_filter *filter) { delete filter; }

sample_count keltra_conv_fade_start(keltra_conv *conv) {
  // -1 for a null handle, which no valid fade position can equal.
  return conv != nullptr ? conv->engine->fade_start() : -1;
}

int keltra_conv_set_workers(keltra_conv *conv, int workers, int priority) {
  return keltra::set_workers(conv != nullptr ? conv->engine.get() : nullptr, workers, priority);
}

sample_count keltra_conv_late_jobs(keltra_conv *conv) {
  // -1 for a null handle.
  return conv != nullptr ? static_cast<sample_count>(conv->engine->late_jobs()) : -1;
}

int keltra_conv_worker_priority(keltra_conv *conv) {
  // -1 for a null handle.
  return conv != nullptr ? conv->engine->worker_priority() : -1;
}
