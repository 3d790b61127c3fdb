// FFT seam on FFTW 3, single precision.
//
// Planning strategy, measured for the convolution engine's sizes (128 ..
// 131072 points) on a Zen core: FFTW_MEASURE plans run up to 1.6 times
// faster than FFTW_ESTIMATE plans at 8192 points and above, but take 0.06
// to 1.5 s each to make (several seconds for an engine's set of sizes), and
// a planning time limit loses most of the gain. Engines must be created in
// a fraction of a second, so plans are estimates, made once per size and
// process and shared by every user of that size (a cache, never emptied:
// a few kilobytes per size). FFTW's system wisdom (/etc/fftw/wisdomf, made
// by fftwf-wisdom) is imported first, so a machine whose administrator has
// measured its sizes gets measured plans at no planning cost.
#include "fft/fft.h"

#include "common/aligned.h"
#include "common/fork_lock.h"

#include <fftw3.h>

#include <algorithm>

#include <mutex>

namespace keltra {
namespace {

// Powers of two up to 2^30 have their slot; other even sizes are planned
// per object.
constexpr std::size_t kCachedSizes = 31;

struct plan_pair {
  fftwf_plan forward = nullptr;
  fftwf_plan inverse = nullptr;
};

// FFTW's planner (and fftwf_destroy_plan) share global state; only
// fftwf_execute* is thread-safe. Every planner call, and the cache, go
// through this lock.
// A batch plan and the shape it was made for.
struct batch_plan {
  std::size_t shape[8];
  fftwf_plan plan;
};

struct planner {
  std::mutex lock;
  bool wisdom_loaded = false;
  plan_pair cache[kCachedSizes];
  // Batch plans: kept like the cache, in a fixed array (a static object
  // that needs no destructor, so the plans stay reachable to the end).
  static constexpr std::size_t kBatchSlots = 512;
  batch_plan batches[kBatchSlots] = {};
  std::size_t batch_count = 0;
};

// Constant-initialised (no guard a fork could catch half taken).
planner the_planner_instance;

planner &the_planner() { return the_planner_instance; }

std::mutex &planner_lock() { return the_planner_instance.lock; }
const lock_across_fork<planner_lock> guard_planner_across_forks;

int cache_slot(std::size_t n) {
  if ((n & (n - 1)) != 0) return -1;
  int log2 = 0;
  while ((std::size_t{1} << log2) < n) ++log2;
  return log2 < static_cast<int>(kCachedSizes) ? log2 : -1;
}

// Plans for length n on scratch arrays of the alignment every caller's
// arrays have, so they may be executed on any such arrays. Call with the
// lock held.
plan_pair make_plans(std::size_t n) {
  plan_pair plans;
  aligned_array<float> real;
  aligned_array<complex_float> spectrum;
  if (!real.allocate(n) || !spectrum.allocate(n / 2 + 1)) return plans;
  const int size = static_cast<int>(n);
  const unsigned flags = FFTW_ESTIMATE;
  plans.forward = fftwf_plan_dft_r2c_1d(
      size, real.data(), reinterpret_cast<fftwf_complex *>(spectrum.data()), flags);
  plans.inverse = fftwf_plan_dft_c2r_1d(
      size, reinterpret_cast<fftwf_complex *>(spectrum.data()), real.data(), flags);
  if (plans.forward == nullptr || plans.inverse == nullptr) {
    if (plans.forward != nullptr) fftwf_destroy_plan(plans.forward);
    if (plans.inverse != nullptr) fftwf_destroy_plan(plans.inverse);
    plans = plan_pair{};
  }
  return plans;
}

class fftw_real_fft final : public real_fft {
 public:
  fftw_real_fft(std::size_t n, plan_pair plans, bool owned) noexcept
      : real_fft(n), plans_(plans), owned_(owned) {}

  ~fftw_real_fft() override {
    if (!owned_) return;
    std::lock_guard<std::mutex> guard(the_planner().lock);
    fftwf_destroy_plan(plans_.forward);
    fftwf_destroy_plan(plans_.inverse);
  }

  void forward(const float *in, complex_float *out) const noexcept override {
    // The new-array interface leaves the input alone for r2c transforms.
    fftwf_execute_dft_r2c(plans_.forward, const_cast<float *>(in),
                          reinterpret_cast<fftwf_complex *>(out));
  }

  void inverse(complex_float *in, float *out) const noexcept override {
    fftwf_execute_dft_c2r(plans_.inverse, reinterpret_cast<fftwf_complex *>(in), out);
  }

 private:
  plan_pair plans_;
  bool owned_;  // false: the plans belong to the cache
};

class fftw_batch_fft final : public batch_fft {
 public:
  fftw_batch_fft(fftwf_plan plan, bool owned) noexcept : plan_(plan), owned_(owned) {}

  ~fftw_batch_fft() override {
    if (!owned_) return;
    std::lock_guard<std::mutex> guard(the_planner().lock);
    fftwf_destroy_plan(plan_);
  }

  void execute(const complex_float *in, complex_float *out) const noexcept override {
    // Out-of-place complex transforms leave their input alone; in-place
    // plans get the same array twice.
    fftwf_execute_dft(plan_, reinterpret_cast<fftwf_complex *>(const_cast<complex_float *>(in)),
                      reinterpret_cast<fftwf_complex *>(out));
  }

 private:
  fftwf_plan plan_;
  bool owned_;  // false: the plan belongs to the planner's list
};

void load_wisdom(planner &p) {
  if (!p.wisdom_loaded) {
    fftwf_import_system_wisdom();  // absent on most machines: not an error
    p.wisdom_loaded = true;
  }
}

}  // namespace

std::unique_ptr<batch_fft> batch_fft::create(std::size_t n, std::size_t howmany,
                                             std::size_t istride, std::size_t idist,
                                             std::size_t ostride, std::size_t odist,
                                             bool inverse, bool in_place) noexcept {
  const std::size_t limit = std::size_t{1} << 30;
  if (n < 1 || howmany < 1 || n > limit || howmany > limit || istride > limit ||
      idist > limit || ostride > limit || odist > limit) {
    return nullptr;
  }
  const std::size_t shape[8] = {n, howmany, istride, idist, ostride, odist, inverse ? 1u : 0u,
                                in_place ? 1u : 0u};
  planner &p = the_planner();
  fftwf_plan plan = nullptr;
  {
    std::lock_guard<std::mutex> guard(p.lock);
    load_wisdom(p);
    for (std::size_t b = 0; b < p.batch_count; ++b) {
      if (std::equal(shape, shape + 8, p.batches[b].shape)) plan = p.batches[b].plan;
    }
    bool owned = false;
    if (plan == nullptr) {
      const std::size_t in_size = (howmany - 1) * idist + (n - 1) * istride + 1;
      const std::size_t out_size = (howmany - 1) * odist + (n - 1) * ostride + 1;
      aligned_array<complex_float> in;
      aligned_array<complex_float> out;
      if (!in.allocate(std::max(in_size, out_size)) || (!in_place && !out.allocate(out_size))) {
        return nullptr;
      }
      const int length = static_cast<int>(n);
      complex_float *to = in_place ? in.data() : out.data();
      plan = fftwf_plan_many_dft(
          1, &length, static_cast<int>(howmany), reinterpret_cast<fftwf_complex *>(in.data()),
          nullptr, static_cast<int>(istride), static_cast<int>(idist),
          reinterpret_cast<fftwf_complex *>(to), nullptr, static_cast<int>(ostride),
          static_cast<int>(odist), inverse ? FFTW_BACKWARD : FFTW_FORWARD, FFTW_ESTIMATE);
      if (plan == nullptr) return nullptr;
      if (p.batch_count < planner::kBatchSlots) {
        batch_plan &entry = p.batches[p.batch_count++];
        std::copy(shape, shape + 8, entry.shape);
        entry.plan = plan;
      } else {
        owned = true;
      }
    }
    std::unique_ptr<batch_fft> result(new (std::nothrow) fftw_batch_fft(plan, owned));
    if (!result && owned) fftwf_destroy_plan(plan);
    return result;
  }
}

std::unique_ptr<real_fft> real_fft::create(std::size_t n) noexcept {
  if (n < 2 || n % 2 != 0 || n > static_cast<std::size_t>(1) << 30) return nullptr;
  planner &p = the_planner();
  const int slot = cache_slot(n);
  plan_pair plans;
  {
    std::lock_guard<std::mutex> guard(p.lock);
    load_wisdom(p);
    if (slot >= 0 && p.cache[slot].forward != nullptr) {
      plans = p.cache[slot];
    } else {
      plans = make_plans(n);
      if (plans.forward == nullptr) return nullptr;
      if (slot >= 0) p.cache[slot] = plans;
    }
  }
  std::unique_ptr<real_fft> plan(new (std::nothrow) fftw_real_fft(n, plans, slot < 0));
  if (!plan && slot < 0) {
    std::lock_guard<std::mutex> guard(p.lock);
    fftwf_destroy_plan(plans.forward);
    fftwf_destroy_plan(plans.inverse);
  }
  return plan;
}

const char *real_fft::backend() noexcept { return "fftw"; }

}  // namespace keltra
