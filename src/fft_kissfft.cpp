// FFT seam on kissfft (BSD-3-Clause), for builds without the GPL'd FFTW.
#include "fft.h"

#include <kiss_fftr.h>

#include <new>

namespace keltra {
namespace {

static_assert(sizeof(kiss_fft_cpx) == sizeof(complex_float),
              "kissfft must be built with float scalars");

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
    kiss_fftri(inverse_, reinterpret_cast<const kiss_fft_cpx *>(in), out);
  }

 private:
  kiss_fftr_cfg forward_;
  kiss_fftr_cfg inverse_;
};

}  // namespace

std::unique_ptr<real_fft> real_fft::create(std::size_t n) noexcept {
  if (n < 2 || n % 2 != 0 || n > static_cast<std::size_t>(1) << 30) return nullptr;
  const int size = static_cast<int>(n);
  kiss_fftr_cfg forward = kiss_fftr_alloc(size, 0, nullptr, nullptr);
  kiss_fftr_cfg inverse = kiss_fftr_alloc(size, 1, nullptr, nullptr);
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

const char *real_fft::backend() noexcept { return "kissfft"; }

}  // namespace keltra
