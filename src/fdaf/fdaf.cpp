// The C interface of the frequency-domain adaptive filter: argument checks
// and errno.
#include <keltra/fdaf.h>

#include "common/fp_mode.h"
#include "fdaf/fdaf_engine.h"

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

struct keltra_fdaf {
  std::unique_ptr<keltra::fdaf_engine> engine;
};

namespace {

constexpr std::size_t kLargestBlock = std::size_t{1} << 29;

}  // namespace

keltra_fdaf *keltra_fdaf_create(sample_count n, sample_count block, float step) {
  if (n < 1 || block < 1 || static_cast<std::uint64_t>(block) > kLargestBlock ||
      !(step > 0.0f && step < 1.0f)) {
    errno = EINVAL;
    return nullptr;
  }
  // The wrapper is held in a unique_ptr, so if the engine cannot be built it is freed on the
  // ENOMEM return. Only release() hands ownership to the caller.
  std::unique_ptr<keltra_fdaf> f(new (std::nothrow) keltra_fdaf);
  if (f) {
    f->engine = keltra::fdaf_engine::create(static_cast<std::size_t>(n),
                                            static_cast<std::size_t>(block), step);
  }
  if (!f || !f->engine) {
    errno = ENOMEM;
    return nullptr;
  }
  return f.release();
}

int keltra_fdaf_process(const float *x, const float *d, float *y, sample_count count,
                        keltra_fdaf *f) {
  // The short-circuit checks f before reading its engine's block. count must be a whole number of
  // blocks: with a block of 64, a count of 128 passes and 100 fails. A count of 0 also passes with
  // null buffers and processes nothing.
  if (f == nullptr || count < 0 || static_cast<std::uint64_t>(count) % f->engine->block() != 0 ||
      (count > 0 && (x == nullptr || d == nullptr || y == nullptr))) {
    errno = EINVAL;
    return -1;
  }
  // This guard stays alive across the process call below. It is enabled only for counts of at
  // least kFlushMinCount.
  const keltra::flush_subnormals mode(static_cast<std::size_t>(count) >=
                                       keltra::kFlushMinCount);
  f->engine->process(x, d, y, static_cast<std::size_t>(count));
  return 0;
}

int keltra_fdaf_coefficients(float *coef, keltra_fdaf *f) {
  if (coef == nullptr || f == nullptr) {
    errno = EINVAL;
    return -1;
  }
  f->engine->coefficients(coef);
  return 0;
}

void keltra_fdaf_reset(keltra_fdaf *f) {
  if (f != nullptr) f->engine->reset();
}

// Deleting null does nothing. Deleting the wrapper also frees its engine through the unique_ptr.
void keltra_fdaf_destroy(keltra_fdaf *f) { delete f; }

int keltra_fdaf_set_step(keltra_fdaf *f, float step) {
  // A step of 0 is accepted here, unlike in create. The engine then filters blocks but does not
  // learn from them.
  if (f == nullptr || !(step >= 0.0f && step < 1.0f)) {
    errno = EINVAL;
    return -1;
  }
  f->engine->set_step(step);
  return 0;
}

int keltra_fdaf_set_coefficients(keltra_fdaf *f, const float *coef) {
  if (f == nullptr || coef == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // Every one of the taps() values is checked before any is written, so a rejected array leaves
  // the weights unchanged.
  const std::size_t n = f->engine->taps();
  for (std::size_t k = 0; k < n; ++k) {
    if (!std::isfinite(coef[k])) {
      errno = EINVAL;
      return -1;
    }
  }
  f->engine->set_coefficients(coef);
  return 0;
}
