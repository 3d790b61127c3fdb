// FFT seam on FFTW 3, single precision.
#include "fft.h"

#include "aligned.h"

#include <fftw3.h>

#include <mutex>

namespace keltra {
namespace {

// FFTW's planner (and fftwf_destroy_plan) share global state; only
// fftwf_execute* is thread-safe. Every planner call goes through this lock.
std::mutex &planner_lock() {
  static std::mutex lock;
  return lock;
}

class fftw_real_fft final : public real_fft {
 public:
  fftw_real_fft(std::size_t n, fftwf_plan forward, fftwf_plan inverse) noexcept
      : real_fft(n), forward_(forward), inverse_(inverse) {}

  ~fftw_real_fft() override {
    std::lock_guard<std::mutex> guard(planner_lock());
    fftwf_destroy_plan(forward_);
    fftwf_destroy_plan(inverse_);
  }

  void forward(const float *in, complex_float *out) const noexcept override {
    // The new-array interface leaves the input alone for r2c transforms.
    fftwf_execute_dft_r2c(forward_, const_cast<float *>(in),
                          reinterpret_cast<fftwf_complex *>(out));
  }

  void inverse(complex_float *in, float *out) const noexcept override {
    fftwf_execute_dft_c2r(inverse_, reinterpret_cast<fftwf_complex *>(in), out);
  }

 private:
  fftwf_plan forward_;
  fftwf_plan inverse_;
};

}  // namespace

std::unique_ptr<real_fft> real_fft::create(std::size_t n) noexcept {
  if (n < 2 || n % 2 != 0 || n > static_cast<std::size_t>(1) << 30) return nullptr;
  // Plans are made on scratch arrays of the alignment every caller's arrays
  // have, so they may be executed on any such arrays.
  aligned_array<float> real;
  aligned_array<complex_float> spectrum;
  if (!real.allocate(n) || !spectrum.allocate(n / 2 + 1)) return nullptr;

  const int size = static_cast<int>(n);
  const unsigned flags = FFTW_ESTIMATE;
  fftwf_plan forward = nullptr;
  fftwf_plan inverse = nullptr;
  {
    std::lock_guard<std::mutex> guard(planner_lock());
    forward = fftwf_plan_dft_r2c_1d(
        size, real.data(), reinterpret_cast<fftwf_complex *>(spectrum.data()), flags);
    inverse = fftwf_plan_dft_c2r_1d(
        size, reinterpret_cast<fftwf_complex *>(spectrum.data()), real.data(), flags);
    if (forward == nullptr || inverse == nullptr) {
      if (forward != nullptr) fftwf_destroy_plan(forward);
      if (inverse != nullptr) fftwf_destroy_plan(inverse);
      return nullptr;
    }
  }
  std::unique_ptr<real_fft> plan(new (std::nothrow) fftw_real_fft(n, forward, inverse));
  if (!plan) {
    std::lock_guard<std::mutex> guard(planner_lock());
    fftwf_destroy_plan(forward);
    fftwf_destroy_plan(inverse);
  }
  return plan;
}

const char *real_fft::backend() noexcept { return "fftw"; }

}  // namespace keltra
