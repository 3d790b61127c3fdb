#include "conv/conv_engine.h"

#include "common/allowed_cores.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <new>
#include <thread>

namespace keltra {
namespace {

// Below this many head taps a whole block is cheaper in direct form than
// through an extra pair of transforms.
constexpr std::size_t kMinFftHead = 32;
// The same for a filter that is all head (no levels): its transforms are
// not shared with level 0's, and the direct form over a whole call costs
// about 0.08 ns per tap and sample, against 10-16 ns per sample for the
// transforms of blocks of 64 to 4096.
constexpr std::size_t kMinFftHeadAlone = 128;

// Levels with at least this many blocks in their period cut their
// transforms into steps; shorter ones run each transform in one step.
constexpr std::size_t kMinStagedPeriod = 8;

// Levels of at least this many samples run on the workers when there are
// any: their periods (85 ms and more at 48 kHz) leave a worker's wake-up
// far inside the slack; the smaller ones stay in the calling thread. Each
// job costs a wake-up (a futex wake, a context switch, caches refilled on
// the worker's core) worth tens of microseconds of CPU on a virtual
// machine: at 1024 the jobs of the 1024-sample level (47 a second) cost
// more CPU than their work, which is cheap staged in the caller.
constexpr std::size_t kMinWorkerLevel = 4096;

// Estimated nanoseconds of each kind of step, to spread a period's steps
// evenly over its blocks (only the ratios matter).
constexpr double kNsFftPointLog2 = 0.12;  // complex batched transforms
constexpr double kNsRealPointLog2 = 0.07; // whole real transforms
constexpr double kNsTwiddle = 0.4;          // per complex value
constexpr double kNsPack = 3.0;             // per bin
constexpr double kNsCopy = 0.3;             // per complex value
constexpr double kNsMac = 0.35;             // per bin and product
constexpr double kNsAdd = 0.15;             // per sample

std::size_t bins_of(std::size_t size) noexcept { return size + 1; }

// Floats of one split spectrum of a partition of `size` taps.
std::size_t spectrum_floats(std::size_t size) noexcept {
  return 2 * split_stride(bins_of(size));
}

double log2_of(std::size_t n) noexcept { return std::log2(static_cast<double>(n)); }

bool all_zero(const float *coef, std::size_t n) noexcept {
  for (std::size_t k = 0; k < n; ++k) {
    if (coef[k] != 0.0f) return false;
  }
  return true;
}

// Transforms taps (count of them, zero-padded to 2 size) into a split
// spectrum, with the inverse transform's 1 / (2 size) folded in.
void transform_taps(const float *taps, std::size_t count, std::size_t size, const real_fft &fft,
                    float *time, complex_float *spectrum, split_view out) noexcept {
  const float scale = 1.0f / static_cast<float>(2 * size);
  for (std::size_t k = 0; k < count; ++k) time[k] = taps[k] * scale;
  std::fill(time + count, time + 2 * size, 0.0f);
  fft.forward(time, spectrum);
  split(spectrum, out, bins_of(size));
}

// A filter whose staged levels hold this many taps or more per thread
// shares their transforms with helper threads (a millisecond or more of
// transforms per thread, against some 0.1 ms to start one).
constexpr std::size_t kTapsPerSetupThread = 131072;
// Threads at most on one filter's transforms, the calling one included.
constexpr std::size_t kMaxSetupThreads = 4;

// The transforms of a filter's partitions on its staged levels, one job per
// partition, taken in turn by every thread that works on them.
struct staged_jobs {
  struct job {
    std::size_t level, part;
  };
  const float *coef = nullptr;
  std::size_t n = 0;
  const partition_plan *plan = nullptr;
  std::size_t pieces[partition_plan::kMaxLevels] = {};  // the engine's; 0: level not staged
  aligned_array<float> *parts = nullptr;               // the filter's, per level
  std::vector<job> list;                                // largest partitions first
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0};
};

// One thread's share of the jobs: with transform objects and scratch of its
// own (a plan serves one thread at a time), it takes jobs until none is
// left. Takes none when its memory (or a plan) is not there.
void run_staged_jobs(staged_jobs &jobs) noexcept {
  std::unique_ptr<staged_fft> staged[partition_plan::kMaxLevels];
  std::size_t work_size = 0, spectrum_size = 0;
  for (std::size_t l = 0; l < jobs.plan->level_count; ++l) {
    if (jobs.pieces[l] == 0) continue;
    staged[l] = staged_fft::create(jobs.plan->levels[l].size, jobs.pieces[l]);
    if (!staged[l]) return;
    work_size = std::max(work_size, staged[l]->work_size());
    spectrum_size = std::max(spectrum_size, staged[l]->spectrum_size());
  }
  // Each job writes every value of these it reads.
  aligned_array<complex_float> work, spectrum;
  if (!work.allocate_for_overwrite(work_size) || !spectrum.allocate_for_overwrite(spectrum_size)) {
    return;
  }
  for (;;) {
    const std::size_t k = jobs.next.fetch_add(1, std::memory_order_relaxed);
    if (k >= jobs.list.size()) return;
    const std::size_t l = jobs.list[k].level;
    const partition_level &planned = jobs.plan->levels[l];
    const std::size_t size = planned.size;
    const std::size_t first = planned.offset + jobs.list[k].part * size;
    const std::size_t count = std::min(size, jobs.n - first);
    // The taps, scaled, go straight into the first stage's rows: the
    // padded partition is never written out.
    const float scale = 1.0f / static_cast<float>(2 * size);
    const staged_fft &fft = *staged[l];
    const std::size_t pieces = fft.pieces();
    for (std::size_t q = 0; q < pieces; ++q) {
      fft.forward_gather_taps(jobs.coef + first, count, scale, work.data(), q);
    }
    for (std::size_t q = 0; q < pieces; ++q) fft.forward_rows(work.data(), q);
    for (std::size_t q = 0; q < pieces; ++q) fft.forward_columns(work.data(), spectrum.data(), q);
    const std::size_t stride = split_stride(bins_of(size));
    float *base = jobs.parts[l].data() + jobs.list[k].part * 2 * stride;
    fft.forward_unpack(spectrum.data(), {base, base + stride}, 0, size / 2 + 1);
    jobs.done.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace

const_split_view path_filter::part(std::size_t l, std::size_t j) const noexcept {
  const std::size_t size = plan.levels[l].size;
  const std::size_t stride = split_stride(bins_of(size));
  const float *base = parts[l].data() + j * 2 * stride;
  return {base, base + stride};
}

std::unique_ptr<convolution_engine> convolution_engine::create(const float *coef, std::size_t n,
                                                               std::size_t inputs,
                                                               std::size_t outputs,
                                                               std::size_t block) noexcept {
  // The filters' spectra and the input spectra, about 8 bytes per tap for
  // each path and each input, and each channel's buffers: beyond the
  // machine, refused before any allocation.
  const double channels = static_cast<double>(inputs + outputs);
  const double spectra = static_cast<double>(inputs * outputs + inputs) * 8.0;
  if (!memory_could_exist(spectra * static_cast<double>(n) + channels * 128.0 * 65536.0)) {
    return nullptr;
  }
  std::unique_ptr<convolution_engine> engine(new (std::nothrow) convolution_engine);
  if (!engine) return nullptr;
  // 64 bits: a process making an engine every nanosecond would take
  // centuries to wrap.
  static std::atomic<std::uint64_t> made{0};
  engine->identity_ = made.fetch_add(1, std::memory_order_relaxed) + 1;
  engine->n_ = n;
  engine->inputs_ = inputs;
  engine->outputs_ = outputs;
  std::size_t paths = 0;
  for (std::size_t p = 0; p < inputs * outputs; ++p) {
    if (!all_zero(coef + p * n, n)) ++paths;
  }
  engine->plan_ = plan_partitions(n, block, inputs, outputs, paths);
  try {
    if (!engine->build(coef)) return nullptr;
  } catch (...) {
    return nullptr;
  }
  return engine;
}

convolution_engine::~convolution_engine() {
  quiesce();
  workers_.reset();
  for (path_filter *f : filters_) delete f;
  for (path_filter *f : fading_) delete f;
  for (path_filter *f : waiting_) delete f;
  free_retired();
}

std::unique_ptr<path_filter> convolution_engine::make_filter(const float *coef,
                                                             std::size_t n) const noexcept {
  return make_filter(coef, n, nullptr, nullptr);
}

std::unique_ptr<path_filter> convolution_engine::make_filter(
    const float *coef, std::size_t n, const std::function<bool()> *meanwhile,
    bool *meanwhile_ok) const noexcept {
  auto run_meanwhile = [&] {
    if (meanwhile == nullptr) return;
    try {
      *meanwhile_ok = (*meanwhile)();
    } catch (...) {  // std::bad_alloc
      *meanwhile_ok = false;
    }
    meanwhile = nullptr;
  };
  free_retired();
  std::unique_ptr<path_filter> f(new (std::nothrow) path_filter);
  if (!f) return nullptr;
  f->plan = plan_;
  if (all_zero(coef, n)) return f;
  f->zero = false;
  const partition_plan &plan = plan_;
  const std::size_t block = plan.block;
  const std::size_t head = std::min(plan.head, n);
  if (!f->head_reversed.allocate(plan.head)) return nullptr;
  for (std::size_t i = 0; i < head; ++i) f->head_reversed[plan.head - 1 - i] = coef[i];
  // Scratch for the transforms made whole here: the head's and those of
  // the levels that are not staged.
  std::size_t whole = fft_head_ ? block : 0;
  for (std::size_t l = 0; l < plan.level_count; ++l) {
    if (!levels_[l].staged) whole = std::max(whole, plan.levels[l].size);
  }
  aligned_array<float> time;
  aligned_array<complex_float> spectrum;
  if (!time.allocate(2 * whole) || !spectrum.allocate(bins_of(whole))) return nullptr;
  if (fft_head_) {
    std::unique_ptr<real_fft> fft = real_fft::create(2 * block);
    if (!fft || !f->head_spectrum.allocate(spectrum_floats(block))) return nullptr;
    const std::size_t stride = split_stride(bins_of(block));
    const split_view view{f->head_spectrum.data(), f->head_spectrum.data() + stride};
    transform_taps(coef, head, block, *fft, time.data(), spectrum.data(), view);
    f->head_view = view;
  }
  staged_jobs jobs;
  jobs.coef = coef;
  jobs.n = n;
  jobs.plan = &plan;
  jobs.parts = f->parts;
  std::size_t staged_taps = 0;
  try {
    // Largest partitions first, so the threads' last jobs are short.
    for (std::size_t l = plan.level_count; l-- > 0;) {
      const partition_level &planned = plan.levels[l];
      const std::size_t size = planned.size;
      // Every value is written here or by a job: the spectra's bins by their
      // transforms, zeros in the padding past them and in the partitions
      // that are all zero or past n.
      if (!f->parts[l].allocate_for_overwrite(planned.parts * spectrum_floats(size))) {
        return nullptr;
      }
      const std::size_t stride = split_stride(bins_of(size));
      const std::size_t bins = bins_of(size);
      // Staged levels transform their filter with staged transforms of the
      // same shape as the level's (so their plans exist): no whole real
      // transform of that size is ever planned.
      std::unique_ptr<real_fft> fft;
      if (levels_[l].staged) {
        jobs.pieces[l] = levels_[l].staged->pieces();
      } else {
        fft = real_fft::create(2 * size);
        if (!fft) return nullptr;
      }
      for (std::size_t j = 0; j < planned.parts; ++j) {
        const std::size_t first = planned.offset + j * size;
        const std::size_t count = first < n ? std::min(size, n - first) : 0;
        float *base = f->parts[l].data() + j * 2 * stride;
        // An all-zero partition has the zero spectrum.
        if (count == 0 || all_zero(coef + first, count)) {
          std::fill(base, base + 2 * stride, 0.0f);
          continue;
        }
        std::fill(base + bins, base + stride, 0.0f);
        std::fill(base + stride + bins, base + 2 * stride, 0.0f);
        if (!fft) {
          jobs.list.push_back({l, j});
          staged_taps += count;
          continue;
        }
        transform_taps(coef + first, count, size, *fft, time.data(), spectrum.data(),
                       {base, base + stride});
      }
    }
  } catch (...) {  // std::bad_alloc from the job list
    return nullptr;
  }
  if (jobs.list.empty()) {
    run_meanwhile();
    return f;
  }
  // Helper threads for long filters: each runs its share and ends before
  // this returns. One that cannot be started is not needed: the threads
  // that run take every job between them.
  const std::size_t by_taps = std::max<std::size_t>(1, staged_taps / kTapsPerSetupThread);
  const std::size_t threads =
      std::min({kMaxSetupThreads, static_cast<std::size_t>(allowed_cores()), by_taps});
  std::thread helpers[kMaxSetupThreads - 1];
  for (std::size_t h = 0; h + 1 < threads; ++h) {
    try {
      helpers[h] = std::thread(run_staged_jobs, std::ref(jobs));
    } catch (...) {
      break;
    }
  }
  run_meanwhile();
  run_staged_jobs(jobs);
  for (std::thread &h : helpers) {
    if (h.joinable()) h.join();
  }
  if (jobs.done.load(std::memory_order_relaxed) != jobs.list.size()) return nullptr;
  return f;
}

bool convolution_engine::build(const float *coef) {
  const partition_plan &plan = plan_;
  const std::size_t block = plan.block;
  largest_ = plan.largest();
  ring_ = 4 * largest_;
  out_ring_ = 2 * largest_;
  fft_head_ = plan.head >= (plan.level_count == 0 ? kMinFftHeadAlone : kMinFftHead);

  block_fft_ = real_fft::create(2 * block);
  if (!block_fft_) return false;
  std::size_t most_views = 2 * inputs_;
  for (std::size_t l = 0; l < plan.level_count; ++l) {
    most_views = std::max(most_views, 2 * inputs_ * (plan.levels[l].parts + 1));
    if (!plan_level(l)) return false;
  }
  views_h_.resize(most_views);
  views_x_.resize(most_views);

  // The engine's own arrays are allocated (and their pages faulted in) by
  // this thread while helper threads start on the first filter's
  // transforms.
  bool arrays = false;
  const std::function<bool()> allocate = [this, &arrays] {
    arrays = true;
    return allocate_arrays();
  };
  const std::size_t paths = inputs_ * outputs_;
  filters_.assign(paths, nullptr);
  fading_.assign(paths, nullptr);
  waiting_.assign(paths, nullptr);
  for (std::size_t p = 0; p < paths; ++p) {
    bool allocated = true;
    filters_[p] = make_filter(coef + p * n_, n_, arrays ? nullptr : &allocate, &allocated)
                      .release();
    if (filters_[p] == nullptr || !allocated) return false;
  }
  if (!arrays && !allocate_arrays()) return false;
  caller_context_.views_h = views_h_.data();
  caller_context_.views_x = views_x_.data();
  caller_context_.spectrum = spectrum_scratch_.data();
  for (std::size_t l = 1; l < plan.level_count; ++l) {
    if (!schedule(levels_[l])) return false;
  }
  // Every array comes zeroed from allocate: the state of a fresh stream.
  return true;
}

bool convolution_engine::allocate_arrays() {
  const partition_plan &plan = plan_;
  const std::size_t block = plan.block;
  history_.resize(inputs_);
  for (auto &h : history_) {
    if (!h.allocate(2 * ring_)) return false;
  }
  output_ring_.resize(outputs_);
  delta_ring_.resize(outputs_);
  for (std::size_t o = 0; o < outputs_; ++o) {
    if (!output_ring_[o].allocate(out_ring_) || !delta_ring_[o].allocate(out_ring_)) return false;
  }
  // Scratch of the transforms made whole (the blocks' and those of the
  // levels that are not staged): the staged ones have arrays of their own.
  std::size_t whole = block;
  for (std::size_t l = 0; l < plan.level_count; ++l) {
    if (!levels_[l].staged) whole = std::max(whole, levels_[l].size);
  }
  if (!time_scratch_.allocate(2 * whole) || !delta_scratch_.allocate(2 * block) ||
      !spectrum_scratch_.allocate(bins_of(whole)) ||
      !block_acc_.allocate(2 * spectrum_floats(block))) {
    return false;
  }
  if (plan.level_count == 0 && fft_head_) {
    block_spectra_.resize(inputs_);
    for (auto &s : block_spectra_) {
      if (!s.allocate(spectrum_floats(block))) return false;
    }
  }
  for (std::size_t l = 0; l < plan.level_count; ++l) {
    level &lv = levels_[l];
    lv.delay_lines.resize(inputs_);
    for (auto &d : lv.delay_lines) {
      if (!d.allocate(lv.depth * spectrum_floats(lv.size))) return false;
    }
    lv.acc.resize(outputs_);
    lv.delta_acc.resize(outputs_);
    for (std::size_t o = 0; o < outputs_; ++o) {
      if (!lv.acc[o].allocate(spectrum_floats(lv.size)) ||
          !lv.delta_acc[o].allocate(spectrum_floats(lv.size))) {
        return false;
      }
    }
    if (l > 0 && !lv.y.allocate(2 * lv.size)) return false;
    if (lv.staged && (!lv.work.allocate(lv.staged->work_size()) ||
                      !lv.spectrum.allocate(lv.staged->spectrum_size()))) {
      return false;
    }
  }
  return true;
}

bool convolution_engine::plan_level(std::size_t l) noexcept {
  const partition_level &planned = plan_.levels[l];
  level &lv = levels_[l];
  lv.size = planned.size;
  lv.parts = planned.parts;
  lv.period = planned.size / plan_.block;
  lv.delay = planned.offset / planned.size - (l == 0 ? 1 : 2);
  // Level 0's product may wait one block (see block_boundary), with one
  // more input spectrum in the ring by then.
  lv.depth = lv.parts + lv.delay + (l == 0 && fft_head_ ? 1 : 0);
  if (l == 0 || lv.period < kMinStagedPeriod) {
    lv.fft = real_fft::create(2 * lv.size);
    return lv.fft != nullptr;
  }
  // Steps of about half a block's share of the period's work each.
  const double transform = kNsFftPointLog2 * static_cast<double>(lv.size) * log2_of(lv.size);
  const double per_block =
      static_cast<double>(inputs_ + 2 * outputs_) * 1.5 * transform /
          static_cast<double>(lv.period) +
      kNsMac * static_cast<double>(bins_of(lv.size) * lv.parts * inputs_ * outputs_) /
          static_cast<double>(lv.period);
  std::size_t pieces = 1;
  while (pieces < lv.size && 0.5 * transform / static_cast<double>(pieces) > 0.5 * per_block) {
    pieces *= 2;
  }
  lv.staged = staged_fft::create(lv.size, pieces);
  return lv.staged != nullptr;
}

// The steps of one period of a spread level, in order (each input's forward
// transform, each output's multiply-adds, each output's inverse transforms
// and additions), each given the block slot of the period where the running
// sum of estimated costs puts its middle.
bool convolution_engine::schedule(level &lv) {
  const std::size_t size = lv.size;
  const std::size_t bins = bins_of(size);
  const std::size_t stride = split_stride(bins);
  aligned_array<std::size_t> products;
  if (!products.allocate(outputs_)) return false;
  for (std::size_t o = 0; o < outputs_; ++o) {
    for (std::size_t i = 0; i < inputs_; ++i) {
      if (!filters_[o * inputs_ + i]->zero) products[o] += lv.parts;
    }
  }
  const bool staged = lv.staged != nullptr;
  const std::size_t pieces = staged ? lv.staged->pieces() : 1;
  const double stage = kNsFftPointLog2 * 0.5 * static_cast<double>(size) * log2_of(size);
  const double whole = kNsRealPointLog2 * 2.0 * static_cast<double>(size) * log2_of(2 * size);

  // A first pass with one piece per range gives the total, hence a block's
  // share; ranges are then cut into pieces of at most half of it.
  double total = 0.0;
  for (int pass = 0; pass < 2; ++pass) {
    const double share = total / static_cast<double>(lv.period);
    auto cuts = [&](double cost, std::size_t length) {
      if (pass == 0 || share <= 0.0) return std::size_t{1};
      std::size_t c = static_cast<std::size_t>(std::ceil(cost / (0.5 * share)));
      return std::max<std::size_t>(1, std::min(c, length / 16));
    };
    std::vector<unit> units;
    auto ranged = [&](step kind, bool delta, std::size_t channel, std::size_t length,
                      double per_item) {
      const std::size_t c = cuts(per_item * static_cast<double>(length), length);
      const std::size_t piece = (length / c + 15) / 16 * 16;
      for (std::size_t b = 0; b < length; b += piece) {
        const std::size_t e = std::min(length, b + piece);
        units.push_back({kind, delta, static_cast<std::uint32_t>(channel),
                         static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(e),
                         per_item * static_cast<double>(e - b)});
      }
    };
    auto stages = [&](step rows, step columns, bool delta, std::size_t channel) {
      if (rows == step::forward_rows) {
        for (std::size_t p = 0; p < pieces; ++p) {
          units.push_back({step::forward_gather, delta, static_cast<std::uint32_t>(channel),
                           static_cast<std::uint32_t>(p), 0,
                           kNsCopy * static_cast<double>(size) / static_cast<double>(pieces)});
        }
      }
      for (std::size_t p = 0; p < pieces; ++p) {
        units.push_back({rows, delta, static_cast<std::uint32_t>(channel),
                         static_cast<std::uint32_t>(p), 0, stage / static_cast<double>(pieces)});
      }
      for (std::size_t p = 0; p < pieces; ++p) {
        units.push_back({columns, delta, static_cast<std::uint32_t>(channel),
                         static_cast<std::uint32_t>(p), 0,
                         (stage + kNsTwiddle * static_cast<double>(size)) / static_cast<double>(pieces)});
      }
    };
    for (std::size_t i = 0; i < inputs_; ++i) {
      if (staged) {
        stages(step::forward_rows, step::forward_columns, false, i);
        ranged(step::forward_unpack, false, i, size / 2 + 1, 2 * kNsPack);
      } else {
        units.push_back({step::forward_whole, false, static_cast<std::uint32_t>(i), 0, 0, whole});
      }
    }
    for (std::size_t o = 0; o < outputs_; ++o) {
      ranged(step::mac, false, o, stride, kNsMac * static_cast<double>(products[o]));
    }
    for (std::size_t o = 0; o < outputs_; ++o) {
      for (bool delta : {false, true}) {
        if (staged) {
          ranged(step::inverse_pack, delta, o, size / 2 + 1, 2 * kNsPack);
          stages(step::inverse_rows, step::inverse_columns, delta, o);
        } else {
          units.push_back({step::inverse_whole, delta, static_cast<std::uint32_t>(o), 0, 0, whole});
        }
        ranged(step::add, delta, o, size, kNsAdd);
      }
    }
    if (pass == 0) {
      total = 0.0;
      for (const unit &u : units) total += u.cost;
      continue;
    }
    total = 0.0;
    for (const unit &u : units) total += u.cost;
    lv.units = units;
    if (!lv.slot_begin.allocate(lv.period + 1)) return false;
    for (std::size_t k = 0; k <= lv.period; ++k) lv.slot_begin[k] = units.size();
    double sum = 0.0;
    std::size_t next_slot = 0;
    for (std::size_t u = 0; u < units.size(); ++u) {
      const double middle = sum + 0.5 * units[u].cost;
      sum += units[u].cost;
      std::size_t s = total > 0.0 ? static_cast<std::size_t>(middle / total *
                                                             static_cast<double>(lv.period))
                                  : 0;
      s = std::min(s, lv.period - 1);
      while (next_slot <= s) lv.slot_begin[next_slot++] = u;
    }
  }
  return true;
}

void convolution_engine::reset() noexcept {
  quiesce();
  for (level &lv : levels_) lv.job_start = kNoJob;
  // A fade in progress or waiting completes at once: each path keeps the
  // last filter swapped in.
  for (std::size_t p = 0; p < filters_.size(); ++p) {
    path_filter *latest = waiting_[p] != nullptr ? waiting_[p] : fading_[p];
    if (latest != nullptr) {
      if (fading_[p] != latest) delete fading_[p];
      delete filters_[p];
      filters_[p] = latest;
    }
    fading_[p] = nullptr;
    waiting_[p] = nullptr;
  }
  fade_ = fade_state{};
  last_fade_start_ = -1;
  any_waiting_ = false;
  delta_live_until_ = 0;
  free_retired();

  for (auto &h : history_) h.zero();
  for (auto &r : output_ring_) r.zero();
  for (auto &r : delta_ring_) r.zero();
  for (auto &s : block_spectra_) s.zero();
  for (std::size_t l = 0; l < plan_.level_count; ++l) {
    level &lv = levels_[l];
    for (auto &d : lv.delay_lines) d.zero();
    for (auto &a : lv.acc) a.zero();
    for (auto &a : lv.delta_acc) a.zero();
    lv.work.zero();
    lv.spectrum.zero();
    lv.y.zero();
  }
  time_ = 0;
  first_level_pending_ = false;
}

bool convolution_engine::make_jobs() noexcept {
  const std::size_t paths = inputs_ * outputs_;
  for (std::size_t l = 1; l < plan_.level_count; ++l) {
    level &lv = levels_[l];
    if (lv.job || lv.size < kMinWorkerLevel) continue;
    std::unique_ptr<level_job> job(new (std::nothrow) level_job);
    if (!job) return false;
    try {
      job->views_h.resize(views_h_.size());
      job->views_x.resize(views_x_.size());
      job->choices.resize(paths);
      job->results.resize(2 * outputs_);
    } catch (...) {
      return false;
    }
    if (!job->spectrum.allocate(bins_of(lv.size))) return false;
    for (auto &r : job->results) {
      if (!r.allocate(lv.size)) return false;
    }
    job->context.views_h = job->views_h.data();
    job->context.views_x = job->views_x.data();
    job->context.spectrum = job->spectrum.data();
    job->context.choices = job->choices.data();
    job->context.results = job->results.data();
    lv.job = std::move(job);
  }
  return true;
}

int convolution_engine::set_workers(std::size_t workers, int priority) noexcept {
  std::size_t levels = 0;
  for (std::size_t l = 1; l < plan_.level_count; ++l) {
    if (levels_[l].size >= kMinWorkerLevel) ++levels;
  }
  const std::size_t threads = std::min(workers, levels);
  std::unique_ptr<conv_workers> fresh;
  if (threads > 0) {
    // Jobs are made once and kept (a level's job may still have output for
    // the caller to add after its workers have stopped).
    if (!make_jobs()) return ENOMEM;
    fresh.reset(new (std::nothrow) conv_workers);
    if (!fresh) return ENOMEM;
    // Levels dealt out smallest first, one per thread, the last thread
    // taking the rest.
    std::size_t owner[partition_plan::kMaxLevels] = {};
    for (std::size_t l = 1, rank = 0; l < plan_.level_count; ++l) {
      if (levels_[l].size >= kMinWorkerLevel) owner[l] = std::min(rank++, threads - 1);
    }
    const int error = fresh->start(threads, priority, plan_.level_count, owner,
                                   &convolution_engine::run_job, this);
    if (error != 0) return error;
  }
  quiesce();
  workers_ = std::move(fresh);
  return 0;
}

int convolution_engine::worker_priority() const noexcept {
  return workers_ ? workers_->priority() : -1;
}

void convolution_engine::run_job(void *engine, std::size_t l) noexcept {
  convolution_engine &e = *static_cast<convolution_engine *>(engine);
  level &lv = e.levels_[l];
  const level_job &job = *lv.job;
  for (const unit &u : lv.units) e.run_unit(lv, l, u, job.start, job.context);
}

// At the boundary t that completes level l's input segment: the filters of
// its period chosen now (the same the caller would choose at every step of
// the period, see begin_fade), and the job handed over.
void convolution_engine::post_job(std::size_t l, std::uint64_t t) noexcept {
  level &lv = levels_[l];
  if (lv.job_out) collect_job(l, true);
  level_job &job = *lv.job;
  job.start = t;
  const std::uint64_t a = t + lv.size;
  for (std::size_t p = 0; p < job.choices.size(); ++p) job.choices[p] = choose(p, a, lv.size);
  lv.job_start = t;
  lv.job_out = true;
  workers_->post(l);
}

// A job not done when its output is needed is late: the caller runs it
// itself when no worker has started it (a worker that does not get a CPU in
// time, say), and waits for the worker otherwise.
void convolution_engine::collect_job(std::size_t l, bool count_late) noexcept {
  level &lv = levels_[l];
  if (!workers_->done(l)) {
    if (count_late) ++late_;
    if (workers_->take_back(l)) {
      run_job(this, l);
    } else {
      workers_->wait(l);
    }
  }
  lv.job_out = false;
}

// Waits for every job out (their output stays for the caller to add).
void convolution_engine::quiesce() noexcept {
  for (std::size_t l = 0; l < plan_.level_count; ++l) {
    if (levels_[l].job_out) collect_job(l, false);
  }
}

void convolution_engine::retire(path_filter *filter) noexcept {
  if (filter == nullptr) return;
  path_filter *head = retired_.load(std::memory_order_relaxed);
  do {
    filter->next_retired = head;
  } while (!retired_.compare_exchange_weak(head, filter, std::memory_order_release,
                                           std::memory_order_relaxed));
}

void convolution_engine::free_retired() const noexcept {
  path_filter *f = retired_.exchange(nullptr, std::memory_order_acquire);
  while (f != nullptr) {
    path_filter *next = f->next_retired;
    delete f;
    f = next;
  }
}

void convolution_engine::begin_fade(std::uint64_t request) noexcept {
  // The first output whose every partition is computed after the request:
  // level 0 computes a block ahead, every later level two periods ahead.
  const std::uint64_t block = plan_.block;
  std::uint64_t start = (request / block + 1) * block;
  for (std::size_t l = 1; l < plan_.level_count; ++l) {
    const std::uint64_t size = levels_[l].size;
    start = std::max<std::uint64_t>(start, (request / size + 2) * size);
  }
  fade_.active = true;
  fade_.request = request;
  fade_.start = start;
  fade_.full = start + fade_.length;
  last_fade_start_ = static_cast<std::int64_t>(start);
}

void convolution_engine::swap(std::size_t path, path_filter *filter, std::size_t fade) noexcept {
  if (fade_.active && fade_.request == time_) {
    // Joins the fade asked for at this same position.
    retire(fading_[path]);
    fading_[path] = filter;
    fade_.length = fade;
    fade_.full = fade_.start + fade;
  } else if (fade_.active) {
    retire(waiting_[path]);
    waiting_[path] = filter;
    waiting_fade_ = fade;
    any_waiting_ = true;
  } else {
    fading_[path] = filter;
    fade_.length = fade;
    begin_fade(time_);
  }
}

void convolution_engine::commit_fade() noexcept {
  for (std::size_t p = 0; p < filters_.size(); ++p) {
    if (fading_[p] != nullptr) {
      retire(filters_[p]);
      filters_[p] = fading_[p];
      fading_[p] = nullptr;
    }
  }
  delta_live_until_ = fade_.full + out_ring_;
  fade_.active = false;
  if (any_waiting_) {
    any_waiting_ = false;
    for (std::size_t p = 0; p < filters_.size(); ++p) {
      fading_[p] = waiting_[p];
      waiting_[p] = nullptr;
    }
    fade_.length = waiting_fade_;
    begin_fade(time_);
  }
}

const path_filter *convolution_engine::main_filter(std::size_t p, std::uint64_t a,
                                                   std::uint64_t) const noexcept {
  if (fade_.active && fading_[p] != nullptr && a >= fade_.full) return fading_[p];
  return filters_[p];
}

const path_filter *convolution_engine::delta_filter(std::size_t p, std::uint64_t a,
                                                    std::uint64_t len) const noexcept {
  if (fade_.active && fading_[p] != nullptr && a < fade_.full && a + len > fade_.start) {
    return fading_[p];
  }
  return nullptr;
}

bool convolution_engine::output_has_delta(std::size_t o, std::uint64_t a,
                                          std::uint64_t len) const noexcept {
  if (!fade_.active) return false;
  for (std::size_t i = 0; i < inputs_; ++i) {
    if (delta_filter(o * inputs_ + i, a, len) != nullptr) return true;
  }
  return false;
}

// The crossfade's gain at output t: (t - start + 1) / (length + 1), clipped
// to 1; 1 before the start too, where the difference ring holds only what
// an earlier fade left (zeros otherwise).
float convolution_engine::weight(std::uint64_t t) const noexcept {
  if (!fade_.active || t < fade_.start || t >= fade_.full) return 1.0f;
  return static_cast<float>(static_cast<double>(t - fade_.start + 1) /
                            static_cast<double>(fade_.length + 1));
}

const float *convolution_engine::window(std::size_t input, std::uint64_t first) const noexcept {
  return history_[input].data() + (first & (ring_ - 1));
}

split_view convolution_engine::slot(aligned_array<float> &array, std::size_t size,
                                    std::size_t index) noexcept {
  const std::size_t stride = split_stride(bins_of(size));
  float *base = array.data() + index * 2 * stride;
  return {base, base + stride};
}

const_split_view convolution_engine::input_spectrum(std::size_t l, std::size_t input,
                                                    std::uint64_t k) noexcept {
  level &lv = levels_[l];
  return slot(lv.delay_lines[input], lv.size, static_cast<std::size_t>(k % lv.depth));
}

bool convolution_engine::push_input(const float *const *in, std::size_t offset,
                                    std::size_t count, bool check) noexcept {
  const std::size_t at = static_cast<std::size_t>(time_ & (ring_ - 1));
  const std::size_t first = std::min(count, ring_ - at);
  bool finite = true;
  for (std::size_t i = 0; i < inputs_; ++i) {
    float *h = history_[i].data();
    const float *x = in[i] + offset;
    if (check) {
      finite &= copy_twice_finite(x, h + at, h + at + ring_, first);
      if (first < count) finite &= copy_twice_finite(x + first, h, h + ring_, count - first);
      continue;
    }
    std::memcpy(h + at, x, first * sizeof(float));
    std::memcpy(h + at + ring_, x, first * sizeof(float));
    if (first < count) {
      std::memcpy(h, x + first, (count - first) * sizeof(float));
      std::memcpy(h + ring_, x + first, (count - first) * sizeof(float));
    }
  }
  return finite;
}

// Outputs of the count samples just pushed (time_ is the first), none of
// them ending a block before the last: the heads in direct form plus what
// the levels left in the output rings.
void convolution_engine::direct_samples(float *const *out, std::size_t offset,
                                        std::size_t count) noexcept {
  const std::size_t head = plan_.head;
  const std::size_t at = static_cast<std::size_t>(time_ & (out_ring_ - 1));
  const bool fading = fade_.active || time_ < delta_live_until_;
  if (!fading) {
    // Every path's filter is the same for all count outputs: the rings'
    // sums, then each head slid over its input window, count outputs at
    // once (one sample: a dot product per path). The inputs are in the
    // history already, so out may be in.
    const std::uint64_t first = time_ + 1 - head;
    for (std::size_t o = 0; o < outputs_; ++o) {
      float *y = out[o] + offset;
      float *ring = output_ring_[o].data() + at;
      if (count == 1) {
        float sum = ring[0];
        ring[0] = 0.0f;
        for (std::size_t i = 0; i < inputs_; ++i) {
          const path_filter *f = filters_[o * inputs_ + i];
          if (!f->zero) sum += dot(f->head_reversed.data(), window(i, first), head);
        }
        y[0] = sum;
        continue;
      }
      std::memcpy(y, ring, count * sizeof(float));
      std::memset(ring, 0, count * sizeof(float));
      for (std::size_t i = 0; i < inputs_; ++i) {
        const path_filter *f = filters_[o * inputs_ + i];
        if (!f->zero) correlate_add(f->head_reversed.data(), head, window(i, first), y, count);
      }
    }
    time_ += count;
    return;
  }
  // During a fade the filters may change at any sample: one at a time.
  for (std::size_t o = 0; o < outputs_; ++o) {
    float *y = out[o] + offset;
    float *ring = output_ring_[o].data() + at;
    float *dring = delta_ring_[o].data() + at;
    for (std::size_t s = 0; s < count; ++s) {
      const std::uint64_t t = time_ + s;
      float sum = ring[s];
      ring[s] = 0.0f;
      float delta = 0.0f;
      for (std::size_t i = 0; i < inputs_; ++i) {
        const std::size_t p = o * inputs_ + i;
        const float *w = window(i, t + 1 - head);
        const path_filter *f = main_filter(p, t, 1);
        if (!f->zero) sum += dot(f->head_reversed.data(), w, head);
        const path_filter *g = delta_filter(p, t, 1);
        if (g != nullptr) {
          if (!g->zero) delta += dot(g->head_reversed.data(), w, head);
          if (!filters_[p]->zero) delta -= dot(filters_[p]->head_reversed.data(), w, head);
        }
      }
      sum += weight(t) * (delta + dring[s]);
      dring[s] = 0.0f;
      y[s] = sum;
    }
  }
  time_ += count;
}

// The views of level l's products for output o at update k, for the outputs
// a .. a + len - 1: the main filters' (delta false) or the new filters'
// followed by the old ones' (delta true; *add_count of them added).
std::size_t convolution_engine::gather(std::size_t l, std::size_t o, std::uint64_t k,
                                       std::uint64_t a, std::uint64_t len, bool delta,
                                       std::size_t *add_count,
                                       const step_context &cx) noexcept {
  const level &lv = levels_[l];
  std::size_t count = 0;
  auto add_parts = [&](const path_filter *f, std::size_t i) {
    if (f == nullptr || f->zero) return;
    for (std::size_t j = 0; j < lv.parts; ++j) {
      cx.views_h[count] = f->part(l, j);
      cx.views_x[count] = input_spectrum(l, i, k + lv.depth * 4 - lv.delay - j);
      ++count;
    }
  };
  auto pick = [&](std::size_t p) {
    return cx.choices != nullptr ? cx.choices[p] : choose(p, a, len);
  };
  for (std::size_t i = 0; i < inputs_; ++i) {
    const path_choice c = pick(o * inputs_ + i);
    add_parts(delta ? c.fresh : c.main, i);
  }
  *add_count = count;
  if (delta) {
    for (std::size_t i = 0; i < inputs_; ++i) {
      const path_choice c = pick(o * inputs_ + i);
      if (c.fresh != nullptr) add_parts(c.old, i);
    }
  }
  return count;
}

convolution_engine::path_choice convolution_engine::choose(std::size_t p, std::uint64_t a,
                                                          std::uint64_t len) const noexcept {
  return {main_filter(p, a, len), delta_filter(p, a, len), filters_[p]};
}

bool convolution_engine::main_any(std::size_t o, std::uint64_t a, std::uint64_t len,
                                  const step_context &cx) const noexcept {
  for (std::size_t i = 0; i < inputs_; ++i) {
    const std::size_t p = o * inputs_ + i;
    const path_filter *f = cx.choices != nullptr ? cx.choices[p].main : main_filter(p, a, len);
    if (!f->zero) return true;
  }
  return false;
}

bool convolution_engine::has_delta(std::size_t o, std::uint64_t a, std::uint64_t len,
                                   const step_context &cx) const noexcept {
  if (cx.choices == nullptr) return output_has_delta(o, a, len);
  for (std::size_t i = 0; i < inputs_; ++i) {
    if (cx.choices[o * inputs_ + i].fresh != nullptr) return true;
  }
  return false;
}

void convolution_engine::first_level_forward(std::uint64_t t) noexcept {
  level &lv = levels_[0];
  const std::size_t size = lv.size;
  const std::uint64_t k = t / size;
  for (std::size_t i = 0; i < inputs_; ++i) {
    lv.fft->forward(window(i, t - 2 * size), spectrum_scratch_.data());
    split(spectrum_scratch_.data(), slot(lv.delay_lines[i], size, k % lv.depth), bins_of(size));
  }
}

void convolution_engine::first_level_product(std::uint64_t a) noexcept {
  level &lv = levels_[0];
  const std::size_t size = lv.size;
  const std::size_t bins = bins_of(size);
  const std::uint64_t k = a / size;
  const std::size_t at = static_cast<std::size_t>(a & (out_ring_ - 1));
  for (std::size_t o = 0; o < outputs_; ++o) {
    for (bool delta : {false, true}) {
      if (delta && !output_has_delta(o, a, size)) continue;
      std::size_t add_count = 0;
      const std::size_t count = gather(0, o, k, a, size, delta, &add_count, caller_context_);
      if (count == 0) continue;
      aligned_array<float> &acc_array = delta ? lv.delta_acc[o] : lv.acc[o];
      const split_view acc = slot(acc_array, size, 0);
      spectral_mac_range(views_h_.data(), views_x_.data(), count, add_count, 0,
                         split_stride(bins), acc);
      interleave(acc, spectrum_scratch_.data(), bins);
      lv.fft->inverse(spectrum_scratch_.data(), time_scratch_.data());
      float *ring = (delta ? delta_ring_[o] : output_ring_[o]).data() + at;
      add(time_scratch_.data() + size, ring, ring, size);
    }
  }
}

// Outputs of the whole block just pushed (a = time_ - block is its first),
// after block_boundary: per output, the heads as one overlap-save product
// with the newest block pair's spectra, together with level 0's deferred
// part when `with_first_level` (one product and one inverse transform).
void convolution_engine::fft_block(float *const *out, std::size_t offset,
                                   bool with_first_level) noexcept {
  const std::size_t block = plan_.block;
  const std::size_t bins = bins_of(block);
  const std::uint64_t a = time_ - block;
  const std::size_t at = static_cast<std::size_t>(a & (out_ring_ - 1));
  const bool has_levels = plan_.level_count > 0;
  if (!has_levels) {
    for (std::size_t i = 0; i < inputs_; ++i) {
      block_fft_->forward(window(i, a - block), spectrum_scratch_.data());
      split(spectrum_scratch_.data(), slot(block_spectra_[i], block, 0), bins);
    }
  }
  auto newest = [&](std::size_t i) -> const_split_view {
    if (has_levels) return input_spectrum(0, i, time_ / block);
    return slot(block_spectra_[i], block, 0);
  };
  const bool fading = fade_.active || time_ < delta_live_until_;
  for (std::size_t o = 0; o < outputs_; ++o) {
    float *y = out[o] + offset;
    float *ring = output_ring_[o].data() + at;
    float *dring = delta_ring_[o].data() + at;
    for (bool delta : {false, true}) {
      if (delta && !output_has_delta(o, a, block)) continue;
      std::size_t count = 0;
      std::size_t add_count = 0;
      // Heads first, then level 0's partitions (which gather puts at the
      // front: they are gathered first and the heads appended after).
      if (with_first_level) {
        count = gather(0, o, a / block, a, block, delta, &add_count, caller_context_);
      }
      // Split the level's views into added and subtracted ones around the
      // heads: rebuild as [added parts, added heads, subtracted parts, subtracted heads].
      std::size_t added = add_count;
      std::size_t subtracted = count - add_count;
      // Move the subtracted views up to make room for the added heads.
      std::size_t add_heads = 0;
      for (std::size_t i = 0; i < inputs_; ++i) {
        const std::size_t p = o * inputs_ + i;
        const path_filter *f = delta ? delta_filter(p, a, block) : main_filter(p, a, block);
        if (f != nullptr && !f->zero) ++add_heads;
      }
      std::memmove(&views_h_[added + add_heads], &views_h_[added],
                   subtracted * sizeof(const_split_view));
      std::memmove(&views_x_[added + add_heads], &views_x_[added],
                   subtracted * sizeof(const_split_view));
      std::size_t n = added;
      for (std::size_t i = 0; i < inputs_; ++i) {
        const std::size_t p = o * inputs_ + i;
        const path_filter *f = delta ? delta_filter(p, a, block) : main_filter(p, a, block);
        if (f != nullptr && !f->zero) {
          views_h_[n] = f->head_view;
          views_x_[n] = newest(i);
          ++n;
        }
      }
      n += subtracted;
      if (delta) {
        for (std::size_t i = 0; i < inputs_; ++i) {
          const std::size_t p = o * inputs_ + i;
          if (delta_filter(p, a, block) != nullptr && !filters_[p]->zero) {
            views_h_[n] = filters_[p]->head_view;
            views_x_[n] = newest(i);
            ++n;
          }
        }
      }
      float *result = delta ? delta_scratch_.data() : time_scratch_.data();
      if (n == 0) {
        std::fill(result + block, result + 2 * block, 0.0f);
      } else {
        const split_view acc = slot(block_acc_, block, delta ? 1 : 0);
        spectral_mac_range(views_h_.data(), views_x_.data(), n, added + add_heads, 0,
                           split_stride(bins), acc);
        interleave(acc, spectrum_scratch_.data(), bins);
        block_fft_->inverse(spectrum_scratch_.data(), result);
      }
      if (!delta) {
        add(time_scratch_.data() + block, ring, y, block);
        std::fill(ring, ring + block, 0.0f);
      } else {
        for (std::size_t s = 0; s < block; ++s) dring[s] += result[block + s];
      }
    }
    if (fading) {
      for (std::size_t s = 0; s < block; ++s) {
        y[s] += weight(a + s) * dring[s];
        dring[s] = 0.0f;
      }
    }
  }
}

void convolution_engine::run_unit(level &lv, std::size_t l, const unit &u, std::uint64_t t,
                                  const step_context &cx) noexcept {
  const std::size_t size = lv.size;
  const std::uint64_t k = t / size;
  const std::uint64_t a = t + size;  // first output of the period's contribution
  const std::size_t c = u.channel;
  switch (u.kind) {
    case step::forward_whole:
      lv.fft->forward(window(c, t - 2 * size), cx.spectrum);
      split(cx.spectrum, slot(lv.delay_lines[c], size, k % lv.depth), bins_of(size));
      return;
    case step::forward_gather:
      lv.staged->forward_gather(window(c, t - 2 * size), lv.work.data(), u.begin);
      return;
    case step::forward_rows:
      lv.staged->forward_rows(lv.work.data(), u.begin);
      return;
    case step::forward_columns:
      lv.staged->forward_columns(lv.work.data(), lv.spectrum.data(), u.begin);
      return;
    case step::forward_unpack:
      lv.staged->forward_unpack(lv.spectrum.data(), slot(lv.delay_lines[c], size, k % lv.depth),
                                u.begin, u.end);
      return;
    case step::mac: {
      std::size_t add_count = 0;
      std::size_t count = gather(l, c, k, a, size, false, &add_count, cx);
      if (count > 0) {
        spectral_mac_range(cx.views_h, cx.views_x, count, count, u.begin, u.end,
                           slot(lv.acc[c], size, 0));
      }
      if (has_delta(c, a, size, cx)) {
        count = gather(l, c, k, a, size, true, &add_count, cx);
        spectral_mac_range(cx.views_h, cx.views_x, count, add_count, u.begin, u.end,
                           slot(lv.delta_acc[c], size, 0));
      }
      return;
    }
    default:
      break;
  }
  // Inverse steps: skipped when the output has nothing to add.
  if (u.delta ? !has_delta(c, a, size, cx) : !main_any(c, a, size, cx)) return;
  const split_view acc = slot(u.delta ? lv.delta_acc[c] : lv.acc[c], size, 0);
  switch (u.kind) {
    case step::inverse_whole:
      interleave(acc, cx.spectrum, bins_of(size));
      lv.fft->inverse(cx.spectrum, lv.y.data());
      return;
    case step::inverse_pack:
      lv.staged->inverse_pack(acc, lv.work.data(), u.begin, u.end);
      return;
    case step::inverse_rows:
      lv.staged->inverse_rows(lv.work.data(), u.begin);
      return;
    case step::inverse_columns:
      lv.staged->inverse_columns(lv.work.data(), lv.spectrum.data(), u.begin);
      return;
    case step::add: {
      // A job writes its output (0 + y, the same bits as y) for the caller
      // to add into the ring at this step's block (add_result).
      float *to;
      if (cx.results != nullptr) {
        to = cx.results[2 * c + (u.delta ? 1 : 0)].data() + u.begin;
        std::fill(to, to + (u.end - u.begin), 0.0f);
      } else {
        to = (u.delta ? delta_ring_[c] : output_ring_[c]).data() +
             ((a + u.begin) & (out_ring_ - 1));
      }
      if (lv.staged) {
        lv.staged->output_add(lv.spectrum.data(), u.begin, u.end, to);
      } else {
        add(lv.y.data() + size + u.begin, to, to, u.end - u.begin);
      }
      return;
    }
    default:
      return;
  }
}

// Worker mode, the calling thread at a job's add step: the job's output for
// the step's range added into the ring, as run_unit would add it.
void convolution_engine::add_result(level &lv, const unit &u, std::uint64_t t) noexcept {
  const std::size_t size = lv.size;
  const std::uint64_t a = t + size;
  const std::size_t c = u.channel;
  if (lv.job_out) collect_job(static_cast<std::size_t>(&lv - levels_), true);
  if (u.delta ? !output_has_delta(c, a, size) : !main_any(c, a, size, caller_context_)) return;
  float *ring = (u.delta ? delta_ring_[c] : output_ring_[c]).data() +
                ((a + u.begin) & (out_ring_ - 1));
  const float *from = lv.job->results[2 * c + (u.delta ? 1 : 0)].data() + u.begin;
  add(from, ring, ring, u.end - u.begin);
}

// At a block boundary (time_ a multiple of block): level 0 takes its input
// spectra and adds its product for the coming block (deferred when whole
// blocks go through FFTs: if the coming block arrives whole, fft_block
// computes it together with the heads'; otherwise the block's first direct
// run computes it first); every later level runs the steps of its period
// that fall on this block.
void convolution_engine::block_boundary() noexcept {
  const std::size_t block = plan_.block;
  if (plan_.level_count == 0) return;
  first_level_forward(time_);
  if (fft_head_) {
    first_level_pending_ = true;
  } else {
    first_level_product(time_);
  }
  const std::uint64_t b = time_ / block;
  for (std::size_t l = 1; l < plan_.level_count; ++l) {
    level &lv = levels_[l];
    const std::size_t s = static_cast<std::size_t>(b % lv.period);
    const std::uint64_t t = time_ - static_cast<std::uint64_t>(s) * block;
    if (s == 0 && lv.job && workers_) post_job(l, t);
    if (lv.job_start == t) {
      // A job's period: the caller adds its output at the add steps' blocks.
      for (std::size_t u = lv.slot_begin[s]; u < lv.slot_begin[s + 1]; ++u) {
        if (lv.units[u].kind == step::add) add_result(lv, lv.units[u], t);
      }
      continue;
    }
    for (std::size_t u = lv.slot_begin[s]; u < lv.slot_begin[s + 1]; ++u) {
      run_unit(lv, l, lv.units[u], t, caller_context_);
    }
  }
}

void convolution_engine::process(const float *const *in, float *const *out,
                                 std::size_t count) noexcept {
  const std::size_t block = plan_.block;
  std::size_t done = 0;
  while (done < count) {
    if (fade_.active && time_ >= fade_.full) commit_fade();
    const std::size_t phase = static_cast<std::size_t>(time_ & (block - 1));
    std::size_t run = block;
    // A whole block goes through one FFT product, unless it holds a NaN or
    // an infinity: the product would spread that to the block's outputs
    // before it, where direct form keeps it to those from it on.
    const bool whole = phase == 0 && fft_head_ && count - done >= block;
    if (!whole) run = std::min(count - done, block - phase);
    const bool finite = push_input(in, done, run, whole);
    if (whole && finite) {
      const bool first_level_due = first_level_pending_;
      first_level_pending_ = false;
      time_ += block;
      block_boundary();
      fft_block(out, done, first_level_due);
    } else {
      if (first_level_pending_) {
        first_level_product(time_);
        first_level_pending_ = false;
      }
      direct_samples(out, done, run);
      if ((time_ & (block - 1)) == 0) block_boundary();
    }
    done += run;
  }
}

}  // namespace keltra
