// The C interface of the matrix convolution engine: argument checks and
// errno. The engine is the one behind keltra_conv (conv_engine.h).
#include <keltra/conv.h>
#include <keltra/convm.h>

#include "common/fp_mode.h"
#include "conv/conv_engine.h"
#include "conv/conv_facade.h"

#include <cerrno>
#include <cstddef>
#include <memory>
#include <new>

// Owns the engine, so keltra_convm_destroy's delete frees it through the unique_ptr.
struct keltra_convm {
  std::unique_ptr<keltra::convolution_engine> engine;
};

keltra_convm *keltra_convm_create(const float *coef, sample_count n, sample_count inputs,
                                  sample_count outputs, sample_count block) {
  std::unique_ptr<keltra::convolution_engine> engine =
      keltra::create_engine(coef, n, inputs, outputs, block);
  // create_engine has already set errno; it is left as it is.
  if (!engine) return nullptr;
  keltra_convm *m = new (std::nothrow) keltra_convm;
  if (m == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  m->engine = std::move(engine);
  return m;
}

int keltra_convm_process(const float *const *in, float *const *out, sample_count count,
                         keltra_convm *m) {
  // A count of 0 passes with null in or out and returns 0 before any channel pointer is read; only
  // a positive count needs inputs() and outputs() non-null channel pointers.
  if (m == nullptr || count < 0 || (count > 0 && (in == nullptr || out == nullptr))) {
    errno = EINVAL;
    return -1;
  }
  if (count == 0) return 0;
  for (std::size_t i = 0; i < m->engine->inputs(); ++i) {
    if (in[i] == nullptr && count > 0) {
      errno = EINVAL;
      return -1;
    }
  }
  for (std::size_t o = 0; o < m->engine->outputs(); ++o) {
    if (out[o] == nullptr && count > 0) {
      errno = EINVAL;
      return -1;
    }
  }
  // Lives until the function returns, so it covers process; its argument is whether count reaches
  // kFlushMinCount.
  const keltra::flush_subnormals mode(static_cast<std::size_t>(count) >=
                                       keltra::kFlushMinCount);
  m->engine->process(in, out, static_cast<std::size_t>(count));
  return 0;
}

void keltra_convm_reset(keltra_convm *m) {
  // A null m is ignored.
  if (m != nullptr) m->engine->reset();
}

void keltra_convm_destroy(keltra_convm *m) { delete m; }

keltra_conv_filter *keltra_convm_filter_create(keltra_convm *m, const float *coef,
                                               sample_count n) {
  // A null m reaches create_filter as a null engine.
  return keltra::create_filter(m != nullptr ? m->engine.get() : nullptr, coef, n);
}

int keltra_convm_swap(keltra_convm *m, sample_count input, sample_count output,
                      keltra_conv_filter *filter, sample_count fade) {
  // The signs are checked first, so the casts to unsigned never see a negative value.
  if (m == nullptr || input < 0 || output < 0 ||
      static_cast<unsigned long long>(input) >= m->engine->inputs() ||
      static_cast<unsigned long long>(output) >= m->engine->outputs()) {
    errno = EINVAL;
    return -1;
  }
  // Paths are numbered output by output: with 3 inputs, output 1 and input 2 give path 1 * 3 + 2 =
  // 5.
  const std::size_t path = static_cast<std::size_t>(output) * m->engine->inputs() +
                           static_cast<std::size_t>(input);
  // On success the engine owns filter; on failure this returns -1 with errno set.
  return keltra::swap_filter(m->engine.get(), path, filter, fade);
}

sample_count keltra_convm_fade_start(keltra_convm *m) {
  // A null m gives -1 and leaves errno untouched.
  return m != nullptr ? m->engine->fade_start() : -1;
}

int keltra_convm_set_workers(keltra_convm *m, int workers, int priority) {
  // A null m reaches set_workers as a null engine, which reports EINVAL.
  return keltra::set_workers(m != nullptr ? m->engine.get() : nullptr, workers, priority);
}

sample_count keltra_convm_late_jobs(keltra_convm *m) {
  return m != nullptr ? static_cast<sample_count>(m->engine->late_jobs()) : -1;
}

int keltra_convm_worker_priority(keltra_convm *m) {
  return m != nullptr ? m->engine->worker_priority() : -1;
}
