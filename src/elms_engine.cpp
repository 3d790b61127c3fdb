// The exact LMS engine: the input history, the slices of the weights, and
// how a call is cut into jobs for the team.
#include "elms_engine.h"

#include "simd.h"

#include <sched.h>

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
constexpr std::chrono::milliseconds kAffinityEvery{100};
// Slices start on cache-line boundaries.
constexpr sample_count kSliceUnit = 16;

int available_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return 1;
}

}  // namespace

int elms_engine::usable_cores() {
  const auto now = std::chrono::steady_clock::now();
  if (cores == 0 || now - cores_read_at >= kAffinityEvery) {
    cores = available_cores();
    cores_read_at = now;
  }
  return cores;
}

void elms_engine::clear() {
  history.zero();
  end = keep;
  nonfinite_at = -n;
  since_recompute = 0;
  for (int m = 0; m < members; ++m) lanes[m].clear();
}

// One pass per slice of this member, one all-gather and the sequential
// finish for `count` samples (a block or one) starting at offset `at` of
// the job. With fewer active members than slices, member a sweeps slices
// a, a + active, ...; the sums run over the slices in their order either
// way, so the results do not depend on how many members were active.
void elms_engine::step(int member, sample_count at, int count) {
  member_lane &own = lanes[member];
  const sample_count newest = job.start + at;
  const int parity = own.parity;
  for (int l = member; l < members; l += active) {
    member_lane &lane = lanes[l];
    const float *window = history.data() + newest - lane.pending - (n - 1) + lane.first;
    kernel->sweep[lane.pending == block][count == block](lane.weights.data(), window,
                                                         lane.length, lane.steps,
                                                         lane.partial[parity]);
  }
  if (active > 1) crew.all_gather(member);
  double dots[elms::kMaxBlock];
  for (int j = 0; j < count; ++j) {
    double sum = 0.0;
    for (int l = 0; l < members; ++l) sum += lanes[l].partial[parity][j];
    dots[j] = sum;
  }
  own.parity = parity ^ 1;
  // Samples whose window holds the newest non-finite input (kept as 0).
  const auto poisoned =
      static_cast<int>(std::max<sample_count>(0, std::min<sample_count>(count, nonfinite_at + n - newest)));
  elms::finish_block(dots, history.data() + newest, job.d + at, count, n, block, mu, own.ac,
                     member == 0 ? job.y + at : nullptr, own.steps, poisoned);
  own.pending = count;
  for (int l = member + active; l < members; l += active) lanes[l].follow(own);
}

void elms_engine::run_job(int member) {
  sample_count at = 0;
  for (; job.count - at >= block; at += block) step(member, at, block);
  for (; at < job.count; ++at) step(member, at, 1);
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
    members = std::max(1, std::min(available_cores(), by_taps));
  }

  // Weights and input history: beyond the machine, refused before any
  // allocation.
  const double bytes = 4.0 * static_cast<double>(n) +
                       4.0 * static_cast<double>(n + elms::kMaxBlock + kJobSamples);
  if (!memory_could_exist(bytes)) return nullptr;

  std::unique_ptr<elms_engine> f(new (std::nothrow) elms_engine);
  if (!f) return nullptr;
  f->n = n;
  f->mu = mu;
  f->kernel = &elms::select_kernel();
  f->block = f->kernel->block;
  f->keep = n + f->block;
  f->members = members;
  f->lanes.reset(new (std::nothrow) member_lane[members]);
  if (!f->lanes || !f->history.allocate(static_cast<std::size_t>(f->keep + kJobSamples))) {
    return nullptr;
  }
  const sample_count units = (n + kSliceUnit - 1) / kSliceUnit;
  for (int m = 0; m < members; ++m) {
    member_lane &lane = f->lanes[m];
    lane.first = std::min(n, units * m / members * kSliceUnit);
    lane.length = std::min(n, units * (m + 1) / members * kSliceUnit) - lane.first;
    if (!lane.weights.allocate(static_cast<std::size_t>(std::max<sample_count>(lane.length, 1)))) {
      return nullptr;
    }
  }
  f->clear();
  if (members > 1 && !f->crew.start(members, &elms_engine::job_entry, f.get())) {
    *error = errno;
    return nullptr;
  }
  return f;
}

void elms_engine::process(const float *x, const float *d, float *y,
                          sample_count count) noexcept {
  const sample_count capacity = static_cast<sample_count>(history.size());
  // A team larger than the cores this thread may use (a cpuset, taskset)
  // would only take turns on them: fewer members each sweep several slices.
  // A call of fewer samples than a block never shares (below), so it reads
  // no clock for this.
  const int usable = members > 1 && count >= block ? std::min(members, usable_cores()) : 1;
  while (count > 0) {
    if (end == capacity) {
      std::memmove(history.data(), history.data() + end - keep,
                   static_cast<std::size_t>(keep) * sizeof(float));
      nonfinite_at = std::max(nonfinite_at - (end - keep), -n);
      end = keep;
    }
    if (since_recompute >= kRecomputeEvery) {
      autocorrelation fresh;
      fresh.recompute(history.data() + end - 1, n, block);
      for (int m = 0; m < members; ++m) lanes[m].ac = fresh;
      since_recompute = 0;
    }
    sample_count take = std::min(count, capacity - end);
    std::memcpy(history.data() + end, x, static_cast<std::size_t>(take) * sizeof(float));
    take = take_finite(take);
    job = elms::job_state{d, y, take, end};
    end += take;
    // Fewer samples than a block go one at a time, an all-gather each: as
    // dear as a sample's share of the sweep, so the caller does them alone.
    const bool shared = usable > 1 && take >= block;
    active = shared ? tuner.choose(usable) : 1;
    // Only shared jobs are timed, for the tuner.
    using steady = std::chrono::steady_clock;
    const auto start = shared ? steady::now() : steady::time_point{};
    if (active > 1) {
      crew.run(active);
    } else {
      run_job(0);
    }
    if (shared) {
      const std::chrono::duration<double> took = steady::now() - start;
      tuner.record(static_cast<long>(take), took.count());
    }
    since_recompute += take;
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
  float *in = history.data() + end;
  std::uint32_t any = 0;
  for (sample_count i = 0; i < take; ++i) any |= simd::non_finite_bit(in[i]);
  if (any == 0) return take;
  if (!std::isfinite(in[0])) {
    in[0] = 0.0f;
    nonfinite_at = end;
  }
  for (sample_count i = 1; i < take; ++i) {
    if (!std::isfinite(in[i])) return i;
  }
  return take;
}

void elms_engine::coefficients(float *coef) const noexcept {
  for (int m = 0; m < members; ++m) {
    const member_lane &lane = lanes[m];
    // The pending steps belong to the newest inputs; apply them on the way out.
    const float *window = history.data() + end - lane.pending - (n - 1) + lane.first;
    for (sample_count i = 0; i < lane.length; ++i) {
      float w = lane.weights[static_cast<std::size_t>(i)];
      for (int p = 0; p < lane.pending; ++p) w = std::fma(lane.steps[p], window[p + i], w);
      coef[n - 1 - (lane.first + i)] = w;
    }
  }
}

void elms_engine::reset() noexcept { clear(); }

}  // namespace keltra
