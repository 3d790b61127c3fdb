// The C interface of the exact LMS engine: argument checks and errno.
#include <keltra/elms.h>

#include "common/fp_mode.h"
#include "elms/elms_engine.h"

#include <cerrno>
#include <cmath>
#include <memory>
#include <new>

// Owning the engine through unique_ptr lets keltra_elms_destroy free both with one delete, and
// lets keltra_elms_create drop the wrapper on any later failure.
struct keltra_elms {
  std::unique_ptr<keltra::elms_engine> engine;
};

namespace {

constexpr sample_count kMaxTaps = sample_count{1} << 40;
constexpr int kMaxThreads = 256;

bool all_finite(const float *v, sample_count n) {
  for (sample_count i = 0; i < n; ++i)
    if (!std::isfinite(v[i])) return false;
  return true;
}

}  // namespace

keltra_elms *keltra_elms_create(sample_count n, float mu, int32_t threads) {
  // threads 0 is passed on for the engine to size the team itself; mu only has to be finite here.
  if (n < 1 || n > kMaxTaps || !std::isfinite(mu) || threads < 0 || threads > kMaxThreads) {
    errno = EINVAL;
    return nullptr;
  }
  std::unique_ptr<keltra_elms> f(new (std::nothrow) keltra_elms);
  if (!f) {
    errno = ENOMEM;
    return nullptr;
  }
  // Preset so that errno becomes ENOMEM if the engine reports nothing else.
  int error = ENOMEM;
  f->engine = keltra::elms_engine::create(n, static_cast<double>(mu), threads, &error);
  if (!f->engine) {
    errno = error;
    return nullptr;
  }
  return f.release();
}

int keltra_elms_process(const float *x, const float *d, float *y, sample_count count,
                        keltra_elms *f) {
  if (f == nullptr || count < 0 || (count > 0 && (x == nullptr || d == nullptr || y == nullptr))) {
    errno = EINVAL;
    return -1;
  }
  if (count > 0) {
    // Subnormal flushing is switched on only for calls of at least kFlushMinCount samples, and
    // lasts for this scope.
    const keltra::flush_subnormals mode(static_cast<std::size_t>(count) >=
                                         keltra::kFlushMinCount);
    f->engine->process(x, d, y, count);
  }
  return 0;
}

int keltra_elms_coefficients(float *coef, keltra_elms *f) {
  if (coef == nullptr || f == nullptr) {
    errno = EINVAL;
    return -1;
  }
  f->engine->coefficients(coef);
  return 0;
}

void keltra_elms_reset(keltra_elms *f) {
  // A null handle is ignored, and errno is left untouched.
  if (f != nullptr) f->engine->reset();
}

void keltra_elms_destroy(keltra_elms *f) { delete f; }

int keltra_elms_set_step(keltra_elms *f, float step, int normalized) {
  // normalized must be exactly 0 or 1; a normalised step must lie in [0, 2), while a plain step
  // may be any finite value.
  if (f == nullptr || !std::isfinite(step) || (normalized != 0 && normalized != 1) ||
      (normalized == 1 && !(step >= 0.0f && step < 2.0f))) {
    errno = EINVAL;
    return -1;
  }
  f->engine->set_step(static_cast<double>(step), normalized == 1);
  return 0;
}

int keltra_elms_set_coefficients(keltra_elms *f, const float *coef) {
  // f is checked first, so taps() is read only on a non-null handle.
  if (f == nullptr || coef == nullptr || !all_finite(coef, f->engine->taps())) {
    errno = EINVAL;
    return -1;
  }
  f->engine->set_coefficients(coef);
  return 0;
}
