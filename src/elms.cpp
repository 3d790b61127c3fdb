// The exact LMS engine's handle: the input history, the slices of the
// weights, and how a call is cut into jobs for the team.
#include <keltra/elms.h>

#include "aligned.h"
#include "elms_correction.h"
#include "elms_kernel.h"
#include "elms_team.h"
#include "elms_tuner.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>

namespace {

using keltra::aligned_array;
using keltra::elms::autocorrelation;
using keltra::elms::max_block;

constexpr sample_count kMaxTaps = sample_count{1} << 40;
constexpr int kMaxThreads = 256;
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

// One member's share. The partial sums are what the others read after each
// all-gather; everything after them is touched by the member alone, and it
// all starts on cache lines of its own.
struct alignas(64) member_lane {
  float partial[2][max_block] = {};  // by round parity
  alignas(64) aligned_array<float> weights;  // reverse tap order
  sample_count first = 0;   // slice start, in reverse tap order
  sample_count length = 0;  // slice length
  autocorrelation ac;       // identical in every member
  float steps[max_block] = {};  // updates not yet in the weights, identical in every member
  int pending = 1;
  int parity = 0;

  // Takes over the state every lane shares from the lane that computed it:
  // a member sweeps its other slices with its own lane's steps and brings
  // them up to date once, at the end of the job.
  void follow(const member_lane &leader) {
    ac = leader.ac;
    std::copy(std::begin(leader.steps), std::end(leader.steps), std::begin(steps));
    pending = leader.pending;
    parity = leader.parity;
  }

  void clear() {
    weights.zero();
    ac = autocorrelation{};
    std::fill(std::begin(steps), std::end(steps), 0.0f);
    pending = 1;  // one zero step: the sweeps always apply 1 or B updates
  }
};

struct job_state {
  const float *d = nullptr;
  float *y = nullptr;
  sample_count count = 0;
  sample_count start = 0;  // history index of the job's first input
};

int available_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return 1;
}

}  // namespace

struct keltra_elms {
  sample_count n = 0;
  double mu = 0.0;
  const keltra::elms::kernel *kernel = nullptr;
  int block = 0;

  // Inputs oldest first; the last `keep` of them (n + block, enough for the
  // oldest window a sweep or the autocorrelation reaches) survive a slide.
  aligned_array<float> history;
  sample_count keep = 0;
  sample_count end = 0;  // index after the newest input
  sample_count since_recompute = 0;

  int members = 1;  // the team, one slice of the weights each
  int active = 1;   // members that run this job
  keltra::elms::team_tuner tuner;
  std::unique_ptr<member_lane[]> lanes;
  job_state job;
  keltra::elms::team crew;

  void clear() {
    history.zero();
    end = keep;
    since_recompute = 0;
    for (int m = 0; m < members; ++m) lanes[m].clear();
  }

  // One pass per slice of this member, one all-gather and the sequential
  // finish for `count` samples (a block or one) starting at offset `at` of
  // the job. With fewer active members than slices, member a sweeps slices
  // a, a + active, ...; the sums run over the slices in their order either
  // way, so the results do not depend on how many members were active.
  void step(int member, sample_count at, int count) {
    member_lane &own = lanes[member];
    const sample_count newest = job.start + at;
    const int parity = own.parity;
    for (int l = member; l < members; l += active) {
      member_lane &lane = lanes[l];
      if (lane.length == 0) continue;  // its partial sums stay zero
      const float *window = history.data() + newest - own.pending - (n - 1) + lane.first;
      kernel->sweep[own.pending == block][count == block](lane.weights.data(), window,
                                                          lane.length, own.steps,
                                                          lane.partial[parity]);
    }
    if (active > 1) crew.all_gather(member);
    double dots[max_block];
    for (int j = 0; j < count; ++j) {
      double sum = 0.0;
      for (int l = 0; l < members; ++l) sum += lanes[l].partial[parity][j];
      dots[j] = sum;
    }
    own.parity = parity ^ 1;
    keltra::elms::finish_block(dots, history.data() + newest, job.d + at, count, n, block, mu,
                               own.ac, member == 0 ? job.y + at : nullptr, own.steps);
    own.pending = count;
  }

  void run_job(int member) {
    sample_count at = 0;
    for (; job.count - at >= block; at += block) step(member, at, block);
    for (; at < job.count; ++at) step(member, at, 1);
    for (int l = member + active; l < members; l += active) lanes[l].follow(lanes[member]);
  }

  static void job_entry(void *self, int member) {
    static_cast<keltra_elms *>(self)->run_job(member);
  }
};

extern "C" {

keltra_elms *keltra_elms_create(sample_count n, float mu, int32_t threads) {
  if (n < 1 || n > kMaxTaps || !std::isfinite(mu) || threads < 0 || threads > kMaxThreads) {
    errno = EINVAL;
    return nullptr;
  }
  int members = threads;
  if (members == 0) {
    const auto by_taps = static_cast<int>(std::min<sample_count>(kMaxAutoThreads, n / kTapsPerThread));
    members = std::max(1, std::min(available_cores(), by_taps));
  }

  std::unique_ptr<keltra_elms> f(new (std::nothrow) keltra_elms);
  if (!f) {
    errno = ENOMEM;
    return nullptr;
  }
  f->n = n;
  f->mu = static_cast<double>(mu);
  f->kernel = &keltra::elms::select_kernel();
  f->block = f->kernel->block;
  f->keep = n + f->block;
  f->members = members;
  f->lanes.reset(new (std::nothrow) member_lane[members]);
  if (!f->lanes || !f->history.allocate(static_cast<std::size_t>(f->keep + kJobSamples))) {
    errno = ENOMEM;
    return nullptr;
  }
  const sample_count units = (n + kSliceUnit - 1) / kSliceUnit;
  for (int m = 0; m < members; ++m) {
    member_lane &lane = f->lanes[m];
    lane.first = std::min(n, units * m / members * kSliceUnit);
    lane.length = std::min(n, units * (m + 1) / members * kSliceUnit) - lane.first;
    if (!lane.weights.allocate(static_cast<std::size_t>(std::max<sample_count>(lane.length, 1)))) {
      errno = ENOMEM;
      return nullptr;
    }
  }
  f->clear();
  if (members > 1 && !f->crew.start(members, &keltra_elms::job_entry, f.get())) return nullptr;
  return f.release();
}

void keltra_elms_process(const float *x, const float *d, float *y, sample_count count,
                         keltra_elms *f) {
  if (f == nullptr || x == nullptr || d == nullptr || y == nullptr) return;
  const sample_count capacity = static_cast<sample_count>(f->history.size());
  // A team larger than the cores this thread may use (a cpuset, taskset)
  // would only take turns on them: fewer members each sweep several slices.
  // A call of fewer samples than a block never shares (below), so it reads
  // no clock for this.
  const int usable = f->members > 1 && count >= f->block ? f->crew.available() : 1;
  while (count > 0) {
    if (f->end == capacity) {
      std::memmove(f->history.data(), f->history.data() + f->end - f->keep,
                   static_cast<std::size_t>(f->keep) * sizeof(float));
      f->end = f->keep;
    }
    if (f->since_recompute >= kRecomputeEvery) {
      autocorrelation fresh;
      fresh.recompute(f->history.data() + f->end - 1, f->n, f->block);
      for (int m = 0; m < f->members; ++m) f->lanes[m].ac = fresh;
      f->since_recompute = 0;
    }
    const sample_count take = std::min(count, capacity - f->end);
    std::memcpy(f->history.data() + f->end, x, static_cast<std::size_t>(take) * sizeof(float));
    f->job = job_state{d, y, take, f->end};
    f->end += take;
    // Fewer samples than a block go one at a time, an all-gather each: as
    // dear as a sample's share of the sweep, so the caller does them alone.
    const bool shared = usable > 1 && take >= f->block;
    f->active = shared ? f->tuner.choose(usable) : 1;
    // Only shared jobs are timed, for the tuner.
    using steady = std::chrono::steady_clock;
    const auto start = shared ? steady::now() : steady::time_point{};
    if (f->active > 1) {
      f->crew.run(f->active);
    } else {
      f->run_job(0);
    }
    if (shared) {
      const std::chrono::duration<double> took = steady::now() - start;
      f->tuner.record(static_cast<long>(take), took.count());
    }
    f->since_recompute += take;
    x += take;
    d += take;
    y += take;
    count -= take;
  }
}

void keltra_elms_coefficients(float *coef, const keltra_elms *f) {
  if (coef == nullptr || f == nullptr) return;
  for (int m = 0; m < f->members; ++m) {
    const member_lane &lane = f->lanes[m];
    // The pending steps belong to the newest inputs; apply them on the way out.
    const float *window = f->history.data() + f->end - lane.pending - (f->n - 1) + lane.first;
    for (sample_count i = 0; i < lane.length; ++i) {
      float w = lane.weights[static_cast<std::size_t>(i)];
      for (int p = 0; p < lane.pending; ++p) w = std::fma(lane.steps[p], window[p + i], w);
      coef[f->n - 1 - (lane.first + i)] = w;
    }
  }
}

void keltra_elms_reset(keltra_elms *f) {
  if (f != nullptr) f->clear();
}

void keltra_elms_destroy(keltra_elms *f) { delete f; }

}  // extern "C"
