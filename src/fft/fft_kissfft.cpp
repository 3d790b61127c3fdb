// FFT seam on kissfft (BSD-3-Clause), for builds without the GPL'd FFTW.
#include "fft/fft.h"

#include <kiss_fft.h>
#include <kiss_fftr.h>

#include "common/aligned.h"

#include <new>
#include <utility>

namespace keltra {
namespace {

// The transforms below reinterpret complex_float arrays as kiss_fft_cpx arrays, so the two types
// must have the same size, which holds only when kissfft's scalar is float.
static_assert(sizeof(kiss_fft_cpx) == sizeof(complex_float),
              "kissfft must be built with float scalars");

// Owns one forward and one inverse real-data configuration, both made by create and both freed
// here; neither is shared with any other plan.
class kiss_real_fft final : public real_fft {
 public:
  kiss_real_fft(std::size_t n, kiss_fftr_cfg forward, kiss_fftr_cfg inverse) noexcept
      : real_fft(n), forward_(forward), inverse_(inverse) {}

  ~kiss_real_fft() override {
    kiss_fftr_free(forward_);
    kiss_fftr_free(inverse_);
  }

  // A kissfft configuration holds scratch space, so one plan serves one
  // thread at a time, as the seam promises and no more.
  void forward(const float *in, complex_float *out) const noexcept override {
    kiss_fftr(forward_, in, reinterpret_cast<kiss_fft_cpx *>(out));
  }

  void inverse(complex_float *in, float *out) const noexcept override {
    // kiss_fftri takes its spectrum as const, so this backend reads the input without overwriting
    // it, which the seam allows but does not require.
    kiss_fftri(inverse_, reinterpret_cast<const kiss_fft_cpx *>(in), out);
  }

 private:
  kiss_fftr_cfg forward_;
  kiss_fftr_cfg inverse_;
};

// Runs `howmany` complex transforms one after another on a single configuration, keeping the
// strides and distances given to create, and an n-value scratch array that each transform writes
// before its result is scattered to out.
class kiss_batch_fft final : public batch_fft {
 public:
  kiss_batch_fft(kiss_fft_cfg cfg, std::size_t n, std::size_t howmany, std::size_t istride,
                 std::size_t idist, std::size_t ostride, std::size_t odist,
                 aligned_array<complex_float> scratch) noexcept
      : cfg_(cfg), n_(n), howmany_(howmany), istride_(istride), idist_(idist),
        ostride_(ostride), odist_(odist), scratch_(std::move(scratch)) {}

  ~kiss_batch_fft() override { kiss_fft_free(cfg_); }

  void execute(const complex_float *in, complex_float *out) const noexcept override {
    auto *scratch = reinterpret_cast<kiss_fft_cpx *>(scratch_.data());
    // For transform t, kiss_fft_stride gathers n values from in + t * idist, istride apart, into
    // contiguous scratch. The loop below then spreads them ostride apart: with n = 4 and ostride =
    // 3, scratch[0..3] lands in to[0], to[3], to[6] and to[9].
    for (std::size_t t = 0; t < howmany_; ++t) {
      // Through scratch, so in may be out (in-place plans).
      kiss_fft_stride(cfg_, reinterpret_cast<const kiss_fft_cpx *>(in + t * idist_), scratch,
                      static_cast<int>(istride_));
      complex_float *to = out + t * odist_;
      for (std::size_t k = 0; k < n_; ++k) {
        to[k * ostride_] = complex_float(scratch[k].r, scratch[k].i);
      }
    }
  }

 private:
  kiss_fft_cfg cfg_;
  std::size_t n_, howmany_, istride_, idist_, ostride_, odist_;
  // mutable because execute is const yet writes this array on every call, so two threads must not
  // execute one plan at once.
  mutable aligned_array<complex_float> scratch_;  // one thread at a time, as the seam says
};

}  // namespace

// The unnamed in_place flag needs no handling: execute always finishes a transform's reads into
// scratch before writing out, so the same array may be passed twice.
std::unique_ptr<batch_fft> batch_fft::create(std::size_t n, std::size_t howmany,
                                             std::size_t istride, std::size_t idist,
                                             std::size_t ostride, std::size_t odist,
                                             bool inverse, bool) noexcept {
  if (n < 1 || howmany < 1 || n > (std::size_t{1} << 30)) return nullptr;
  aligned_array<complex_float> scratch;
  if (!scratch.allocate(n)) return nullptr;
  // The second argument selects kissfft's inverse direction, the positive exponent, without
  // normalisation, as the seam specifies.
  kiss_fft_cfg cfg = kiss_fft_alloc(static_cast<int>(n), inverse ? 1 : 0, nullptr, nullptr);
  if (cfg == nullptr) return nullptr;
  std::unique_ptr<batch_fft> plan(new (std::nothrow) kiss_batch_fft(
      cfg, n, howmany, istride, idist, ostride, odist, std::move(scratch)));
  // If the object cannot be allocated, the configuration is freed here so nothing leaks. The
  // scratch array releases itself.
  if (!plan) kiss_fft_free(cfg);
  return plan;
}

std::unique_ptr<real_fft> real_fft::create(std::size_t n) noexcept {
  // The length limit keeps the cast to int below in range.
  if (n < 2 || n % 2 != 0 || n > static_cast<std::size_t>(1) << 30) return nullptr;
  const int size = static_cast<int>(n);
  kiss_fftr_cfg forward = kiss_fftr_alloc(size, 0, nullptr, nullptr);
  kiss_fftr_cfg inverse = kiss_fftr_alloc(size, 1, nullptr, nullptr);
  // Either allocation may fail. Both are passed to kiss_fftr_free whether or not they were made,
  // so a single success does not leak.
  if (forward == nullptr || inverse == nullptr) {
    kiss_fftr_free(forward);
    kiss_fftr_free(inverse);
    return nullptr;
  }
  std::unique_ptr<real_fft> plan(new (std::nothrow) kiss_real_fft(n, forward, inverse));
  if (!plan) {
    kiss_fftr_free(forward);
    kiss_fftr_free(inverse);
  }
  return plan;
}

// Reported name of this backend.
const char *real_fft::backend() noexcept { return "kissfft"; }

}  // namespace keltra
