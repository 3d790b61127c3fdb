// The exact LMS engine: the input history, the slices of the weights, and
// how a call is cut into jobs for the team.
#include "elms/elms_engine.h"

#include "common/allowed_cores.h"
#include "common/simd.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

namespace keltra {

namespace {

using elms::autocorrelation;
using elms::member_lane;

// With threads = 0: at most this many, and each with at least kTapsPerThread
// taps, below which the all-gather costs more than the slice saves.
constexpr int kMaxAutoThreads = 64;
constexpr sample_count kTapsPerThread = 8192;
// Inputs taken into the history per job; the history then slides back by
// one memmove of n + block floats.
constexpr sample_count kJobSamples = 65536;
// The autocorrelation is summed afresh after this many samples.
constexpr sample_count kRecomputeEvery = sample_count{1} << 20;
// Slices start on cache-line boundaries.
constexpr sample_count kSliceUnit = 16;

}  // namespace

void elms_engine::clear() {
  history_.zero();
  end_ = keep_;
  nonfinite_at_ = -n_;
  since_recompute_ = 0;
  for (int m = 0; m < members_; ++m) lanes_[m].clear();
}

// One pass per slice of this member, one all-gather and the sequential
// finish for `count` samples (a block or one) starting at offset `at` of
// the job. With fewer active members than slices, member a sweeps slices
// a, a + active, ...; the sums run over the slices in their order either
// way, so the results do not depend on how many members were active.
void elms_engine::step(int member, sample_count at, int count) {
  member_lane &own = lanes_[member];
  const sample_count newest = job_.start + at;
  const int parity = own.parity;
  for (int l = member; l < members_; l += active_) {
    member_lane &lane = lanes_[l];
    if (lane.length == 0) continue;  // its partial sums stay zero
    const float *window = history_.data() + newest - own.pending - (n_ - 1) + lane.first;
    kernel_->sweep[own.pending == block_][count == block_](lane.weights.data(), window,
                                                        lane.length, own.steps,
                                                        lane.partial[parity]);
  }
  if (active_ > 1) crew_.all_gather(member);
  double dots[elms::kMaxBlock];
  for (int j = 0; j < count; ++j) {
    double sum = 0.0;
    for (int l = 0; l < members_; ++l) sum += lanes_[l].partial[parity][j];
    dots[j] = sum;
  }
  own.parity = parity ^ 1;
  // Samples whose window holds the newest non-finite input (kept as 0).
  const auto poisoned =
      static_cast<int>(std::max<sample_count>(0, std::min<sample_count>(count, nonfinite_at_ + n_ - newest)));
  elms::finish_block(dots, history_.data() + newest, job_.d + at, count, n_, block_, rule_, own.ac,
                     member == 0 ? job_.y + at : nullptr, own.steps, poisoned);
  own.pending = count;
}

void elms_engine::run_job(int member) {
  sample_count at = 0;
  for (; job_.count - at >= block_; at += block_) step(member, at, block_);
  for (; at < job_.count; ++at) step(member, at, 1);
  for (int l = member + active_; l < members_; l += active_) lanes_[l].follow(lanes_[member]);
}

void elms_engine::job_entry(void *self, int member) {
  static_cast<elms_engine *>(self)->run_job(member);
}

std::unique_ptr<elms_engine> elms_engine::create(sample_count n, double mu, int threads,
                                                 int *error) noexcept {
  *error = ENOMEM;
  int members = threads;
  if (members == 0) {
    const auto by_taps = static_cast<int>(std::min<sample_count>(kMaxAutoThreads, n / kTapsPerThread));
    members = std::max(1, std::min(allowed_cores(), by_taps));
  }

  // Weights and input history: beyond the machine, refused before any
  // allocation.
  const double bytes = 4.0 * static_cast<double>(n) +
                       4.0 * static_cast<double>(n + elms::kMaxBlock + kJobSamples);
  if (!memory_could_exist(bytes)) return nullptr;

  std::unique_ptr<elms_engine> f(new (std::nothrow) elms_engine);
  if (!f) return nullptr;
  f->n_ = n;
  f->rule_ = {mu, false};
  f->kernel_ = &elms::select_kernel();
  f->block_ = f->kernel_->block;
  f->keep_ = n + f->block_;
  f->members_ = members;
  f->lanes_.reset(new (std::nothrow) member_lane[members]);
  if (!f->lanes_ || !f->history_.allocate(static_cast<std::size_t>(f->keep_ + kJobSamples))) {
    return nullptr;
  }
  const sample_count units = (n + kSliceUnit - 1) / kSliceUnit;
  for (int m = 0; m < members; ++m) {
    member_lane &lane = f->lanes_[m];
    lane.first = std::min(n, units * m / members * kSliceUnit);
    lane.length = std::min(n, units * (m + 1) / members * kSliceUnit) - lane.first;
    if (!lane.weights.allocate(static_cast<std::size_t>(std::max<sample_count>(lane.length, 1)))) {
      return nullptr;
    }
  }
  f->clear();
  if (members > 1 && !f->crew_.start(members, &elms_engine::job_entry, f.get())) {
    *error = errno;
    return nullptr;
  }
  return f;
}

void elms_engine::process(const float *x, const float *d, float *y,
                          sample_count count) noexcept {
  const sample_count capacity = static_cast<sample_count>(history_.size());
  // A team larger than the cores this thread may use (a cpuset, taskset)
  // would only take turns on them: fewer members each sweep several slices
  // (the team caps itself at the caller's cores). A call of fewer samples
  // than a block never shares (below), so it asks nothing of the team.
  const int usable = members_ > 1 && count >= block_ ? crew_.available() : 1;
  while (count > 0) {
    if (end_ == capacity) {
      std::memmove(history_.data(), history_.data() + end_ - keep_,
                   static_cast<std::size_t>(keep_) * sizeof(float));
      nonfinite_at_ = std::max(nonfinite_at_ - (end_ - keep_), -n_);
      end_ = keep_;
    }
    if (since_recompute_ >= kRecomputeEvery) {
      autocorrelation fresh = lanes_[0].ac;  // keeps the level and noise floor
      fresh.recompute(history_.data() + end_ - 1, n_, block_);
      for (int m = 0; m < members_; ++m) lanes_[m].ac = fresh;
      since_recompute_ = 0;
    }
    sample_count take = std::min(count, capacity - end_);
    std::memcpy(history_.data() + end_, x, static_cast<std::size_t>(take) * sizeof(float));
    take = take_finite(take);
    job_ = elms::job_state{d, y, take, end_};
    end_ += take;
    // Fewer samples than a block go one at a time, an all-gather each: as
    // dear as a sample's share of the sweep, so the caller does them alone.
    const bool shared = usable > 1 && take >= block_;
    active_ = shared ? tuner_.choose(usable) : 1;
    // Only shared jobs are timed, for the tuner.
    using steady = std::chrono::steady_clock;
    const auto start = shared ? steady::now() : steady::time_point{};
    if (active_ > 1) {
      crew_.run(active_);
    } else {
      run_job(0);
    }
    if (shared) {
      const std::chrono::duration<double> took = steady::now() - start;
      tuner_.record(static_cast<long>(take), took.count());
    }
    since_recompute_ += take;
    x += take;
    d += take;
    y += take;
    count -= take;
  }
}

// A non-finite input must reach neither the weights nor the
// autocorrelation, both of which would keep it for good (0 * NaN is NaN): it
// is held in the history as 0, and the samples whose window holds it output
// NaN and skip their update (finish_block). A job starts at most at one such
// input, so that nonfinite_at names the one its samples may see: the job is
// cut before the next. Returns the job's length, at most `take`.
sample_count elms_engine::take_finite(sample_count take) noexcept {
  float *in = history_.data() + end_;
  std::uint32_t any = 0;
  for (sample_count i = 0; i < take; ++i) any |= simd::non_finite_bit(in[i]);
  if (any == 0) return take;
  if (!std::isfinite(in[0])) {
    in[0] = 0.0f;
    nonfinite_at_ = end_;
  }
  for (sample_count i = 1; i < take; ++i) {
    if (!std::isfinite(in[i])) return i;
  }
  return take;
}

void elms_engine::coefficients(float *coef) const noexcept {
  for (int m = 0; m < members_; ++m) {
    const member_lane &lane = lanes_[m];
    // The pending steps belong to the newest inputs; apply them on the way out.
    const float *window = history_.data() + end_ - lane.pending - (n_ - 1) + lane.first;
    for (sample_count i = 0; i < lane.length; ++i) {
      float w = lane.weights[static_cast<std::size_t>(i)];
      for (int p = 0; p < lane.pending; ++p)
        w = kernel_->fused ? std::fma(lane.steps[p], window[p + i], w)
                           : lane.steps[p] * window[p + i] + w;
      coef[n_ - 1 - (lane.first + i)] = w;
    }
  }
}

void elms_engine::reset() noexcept { clear(); }

void elms_engine::set_coefficients(const float *coef) noexcept {
  for (int m = 0; m < members_; ++m) {
    member_lane &lane = lanes_[m];
    for (sample_count i = 0; i < lane.length; ++i)
      lane.weights[static_cast<std::size_t>(i)] = coef[n_ - 1 - (lane.first + i)];
    std::fill(std::begin(lane.steps), std::end(lane.steps), 0.0f);
  }
}

}  // namespace keltra
