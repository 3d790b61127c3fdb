// The streaming convolution engine behind keltra_conv and keltra_convm: a
// direct-form head and non-uniformly partitioned overlap-save FFT
// convolution (conv_plan.h) of I inputs by O outputs, with no delay between
// an input sample and the output it completes, and about the same work in
// every block: each level's transforms and multiply-adds are cut into steps
// spread evenly over the blocks of its period.
//
// Each input's spectra are computed once and shared by every output; each
// output has one inverse transform per level. Filters can be swapped per
// path with a linear crossfade (swap).
//
// With worker threads (set_workers), each large level's period runs whole
// as one job on a worker (the same steps in the same order, so the same
// bits), posted when its input segment completes; the calling thread only
// adds the job's output into the output rings at the same blocks as
// without workers. A job not done by then is late: the calling thread runs
// it itself if no worker has started it, and waits for it otherwise.
#pragma once

#include "common/aligned.h"
#include "conv/conv_kernels.h"
#include "conv/conv_plan.h"
#include "conv/conv_workers.h"
#include "fft/fft.h"
#include "fft/split_spectrum.h"
#include "fft/staged_fft.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace keltra {

// One path's filter in the forms an engine applies it, made for that
// engine's plan: the head's taps reversed (direct form), the head's spectrum
// (whole blocks) and each level's partition spectra. An all-zero filter
// holds nothing and costs nothing.
struct path_filter {
  partition_plan plan{};
  bool zero = true;
  aligned_array<float> head_reversed;
  aligned_array<float> head_spectrum;
  const_split_view head_view{};
  aligned_array<float> parts[partition_plan::kMaxLevels];
  path_filter *next_retired = nullptr;  // the engine's list of filters to free

  const_split_view part(std::size_t level, std::size_t j) const noexcept;
};

class convolution_engine {
 public:
  // nullptr when memory (or an FFT plan) is not there. n >= 1, inputs and
  // outputs >= 1, block a power of two in 16 .. kMaxPartitionSize, coef
  // readable for inputs * outputs * n floats, the path from input i to
  // output o at coef + (o * inputs + i) * n.
  static std::unique_ptr<convolution_engine> create(const float *coef, std::size_t n,
                                                    std::size_t inputs, std::size_t outputs,
                                                    std::size_t block) noexcept;
  ~convolution_engine();

  // out[o][s] = sum_i sum_k h_io[k] x_i[t_s - k] for the count samples of
  // each in[i], which follow everything processed since creation or reset.
  // out[o] may be the very array in[i] (in place).
  void process(const float *const *in, float *const *out, std::size_t count) noexcept;

  // Forgets every input; a fade in progress or waiting completes at once.
  void reset() noexcept;

  // A filter of n <= taps() coefficients for this engine's plan, made
  // without touching the engine's state: any thread, while it streams.
  // Also frees the filters the engine has retired.
  std::unique_ptr<path_filter> make_filter(const float *coef, std::size_t n) const noexcept;

  // From the stream's current position, fades path (input i, output o at
  // o * inputs + i) to filter over fade samples (see conv.h). O(1).
  void swap(std::size_t path, path_filter *filter, std::size_t fade) noexcept;

  // Runs the large levels on `workers` threads (0: none, the calling thread
  // does everything), at SCHED_FIFO `priority` when > 0 and permitted (see
  // conv.h). Not while another call runs on the engine. Returns 0, or ENOMEM
  // or EAGAIN with nothing changed.
  int set_workers(std::size_t workers, int priority) noexcept;
  // Jobs not done when their output was first needed, since creation.
  std::uint64_t late_jobs() const noexcept { return late_; }
  // The SCHED_FIFO priority of the workers, 0 when they inherit the policy
  // of the thread that started them, -1 when none run.
  int worker_priority() const noexcept;

  // This engine among all engines the process has made: never the same for
  // two, even when one takes the memory of another destroyed before.
  std::uint64_t identity() const noexcept { return identity_; }
  const partition_plan &plan() const noexcept { return plan_; }
  std::size_t taps() const noexcept { return n_; }
  std::size_t inputs() const noexcept { return inputs_; }
  std::size_t outputs() const noexcept { return outputs_; }
  // First output of the latest fade that has begun (its g > 0 from there),
  // -1 when none has since creation or reset.
  std::int64_t fade_start() const noexcept { return last_fade_start_; }

 private:
  enum class step : std::uint8_t {
    forward_whole, forward_gather, forward_rows, forward_columns, forward_unpack, mac,
    inverse_whole, inverse_pack, inverse_rows, inverse_columns, add
  };
  struct unit {
    step kind;
    bool delta;  // the crossfade's difference instead of the main output
    std::uint32_t channel;
    std::uint32_t begin, end;  // piece, or range of bins or samples
    double cost;
  };

  // The filters a level's period applies on one path (see main_filter and
  // delta_filter; old: the path's filter before the fade).
  struct path_choice {
    const path_filter *main = nullptr;
    const path_filter *fresh = nullptr;
    const path_filter *old = nullptr;
  };

  // What a step reads and writes besides the level's own state. The
  // calling thread's steps use the engine's scratch and its fade state, and
  // add into the output rings; a worker's job has scratch of its own, the
  // filters chosen when it was posted (they stay the same over the period,
  // see begin_fade), and writes its output into `results`.
  struct step_context {
    const_split_view *views_h = nullptr;
    const_split_view *views_x = nullptr;
    complex_float *spectrum = nullptr;  // bins of the largest whole transform
    const path_choice *choices = nullptr;  // per path; nullptr: the fade state
    aligned_array<float> *results = nullptr;  // per output and delta, size samples
  };

  // A large level's job: its period start, its scratch and its output.
  struct level_job {
    std::uint64_t start = 0;
    std::vector<const_split_view> views_h, views_x;
    aligned_array<complex_float> spectrum;
    std::vector<path_choice> choices;
    std::vector<aligned_array<float>> results;  // 2 * outputs: main, delta
    step_context context;
  };

  static constexpr std::uint64_t kNoJob = ~std::uint64_t{0};

  // One level: its transform, each input's ring of spectra (the
  // frequency-domain delay line), each output's accumulators, and, for
  // spread levels, the steps of one period and the block slot of each.
  struct level {
    std::size_t size = 0;
    std::size_t parts = 0;
    std::size_t delay = 0;  // updates between an input spectrum and its first use
    std::size_t depth = 0;  // spectra in each input's ring
    std::size_t period = 1;  // blocks
    std::unique_ptr<real_fft> fft;
    std::unique_ptr<staged_fft> staged;
    std::vector<aligned_array<float>> delay_lines;  // per input
    std::vector<aligned_array<float>> acc;          // per output
    std::vector<aligned_array<float>> delta_acc;    // per output
    aligned_array<complex_float> work, spectrum;    // a staged transform's steps
    aligned_array<float> y;                         // an inverse transform's result
    std::vector<unit> units;
    aligned_array<std::size_t> slot_begin;  // period + 1 entries
    // Worker mode: the job (nullptr for levels the caller always runs), the
    // period start of the latest posted one (kNoJob: none since reset) and
    // whether it is still out.
    std::unique_ptr<level_job> job;
    std::uint64_t job_start = kNoJob;
    bool job_out = false;
  };

  // The crossfade in progress (one at a time; swaps asked for meanwhile
  // wait for it, and swaps asked for at the same stream position join it).
  struct fade_state {
    bool active = false;
    std::uint64_t request = 0;
    std::uint64_t start = 0;  // first output with g > 0
    std::uint64_t full = 0;   // first output with g = 1
    std::size_t length = 0;
  };

  convolution_engine() = default;
  bool build(const float *coef);  // may throw std::bad_alloc
  // A level's transforms, before any filter is made.
  bool plan_level(std::size_t l) noexcept;
  // The streaming state's arrays, zeroed and resident.
  bool allocate_arrays();  // may throw std::bad_alloc
  // make_filter that also runs meanwhile() in this thread (once, its result
  // in *meanwhile_ok) while helper threads start on the transforms; it does
  // not when the filter is all zero or its memory is not there.
  std::unique_ptr<path_filter> make_filter(const float *coef, std::size_t n,
                                           const std::function<bool()> *meanwhile,
                                           bool *meanwhile_ok) const noexcept;
  bool schedule(level &lv);  // false without memory; may throw std::bad_alloc

  // The filter a computation of outputs a .. a + len - 1 applies on path p
  // as its main filter, and the new filter whose difference from the old
  // one it also computes (nullptr when none).
  const path_filter *main_filter(std::size_t p, std::uint64_t a, std::uint64_t len) const noexcept;
  const path_filter *delta_filter(std::size_t p, std::uint64_t a, std::uint64_t len) const noexcept;
  bool output_has_delta(std::size_t o, std::uint64_t a, std::uint64_t len) const noexcept;
  float weight(std::uint64_t t) const noexcept;

  const float *window(std::size_t input, std::uint64_t first) const noexcept;
  split_view slot(aligned_array<float> &array, std::size_t size, std::size_t index) noexcept;
  const_split_view input_spectrum(std::size_t l, std::size_t input, std::uint64_t k) noexcept;

  // Copies count samples of each input from offset into the history; with
  // check, returns whether they were all finite (else true).
  bool push_input(const float *const *in, std::size_t offset, std::size_t count,
                  bool check) noexcept;
  void direct_samples(float *const *out, std::size_t offset, std::size_t count) noexcept;
  void fft_block(float *const *out, std::size_t offset, bool with_first_level) noexcept;
  void block_boundary() noexcept;
  void first_level_forward(std::uint64_t t) noexcept;
  // Level 0's contribution to outputs a .. a + block - 1 (a a boundary).
  void first_level_product(std::uint64_t a) noexcept;
  std::size_t gather(std::size_t l, std::size_t o, std::uint64_t k, std::uint64_t a,
                     std::uint64_t len, bool delta, std::size_t *add_count,
                     const step_context &cx) noexcept;
  path_choice choose(std::size_t p, std::uint64_t a, std::uint64_t len) const noexcept;
  bool main_any(std::size_t o, std::uint64_t a, std::uint64_t len,
                const step_context &cx) const noexcept;
  bool has_delta(std::size_t o, std::uint64_t a, std::uint64_t len,
                 const step_context &cx) const noexcept;
  void run_unit(level &lv, std::size_t l, const unit &u, std::uint64_t t,
                const step_context &cx) noexcept;
  // Worker mode: the jobs, posting, collecting, and the caller's additions.
  bool make_jobs() noexcept;
  static void run_job(void *engine, std::size_t l) noexcept;
  void post_job(std::size_t l, std::uint64_t t) noexcept;
  void collect_job(std::size_t l, bool count_late) noexcept;
  void quiesce() noexcept;
  void add_result(level &lv, const unit &u, std::uint64_t t) noexcept;
  void commit_fade() noexcept;
  void begin_fade(std::uint64_t request) noexcept;
  void retire(path_filter *filter) noexcept;
  void free_retired() const noexcept;

  std::uint64_t identity_ = 0;
  partition_plan plan_{};
  std::size_t n_ = 0;
  std::size_t inputs_ = 0;
  std::size_t outputs_ = 0;
  std::size_t largest_ = 0;
  bool fft_head_ = false;
  level levels_[partition_plan::kMaxLevels];

  std::vector<path_filter *> filters_;  // per path, owned
  std::vector<path_filter *> fading_;   // per path: the new filter of the fade
  std::vector<path_filter *> waiting_;  // per path: the filter of the next fade
  std::size_t waiting_fade_ = 0;
  bool any_waiting_ = false;
  fade_state fade_;
  std::int64_t last_fade_start_ = -1;
  std::uint64_t delta_live_until_ = 0;  // the difference ring may hold values before this
  mutable std::atomic<path_filter *> retired_{nullptr};

  // The 2 * block transform of whole blocks and level 0.
  std::unique_ptr<real_fft> block_fft_;
  std::vector<aligned_array<float>> block_spectra_;  // per input, without level 0

  // Input history per input: a doubled ring of ring_ samples, every sample
  // at t mod ring_ and t mod ring_ + ring_, so every window is contiguous.
  std::vector<aligned_array<float>> history_;
  std::size_t ring_ = 0;
  // Per output: the levels' sums for the coming outputs, and the
  // crossfade's difference, rings of out_ring_ samples by stream time.
  std::vector<aligned_array<float>> output_ring_;
  std::vector<aligned_array<float>> delta_ring_;
  std::size_t out_ring_ = 0;
  std::uint64_t time_ = 0;
  bool first_level_pending_ = false;

  // Scratch: one whole transform of the largest size made whole (the
  // blocks' or a level's that is not staged); views of products.
  aligned_array<float> time_scratch_;
  aligned_array<float> delta_scratch_;
  aligned_array<complex_float> spectrum_scratch_;
  aligned_array<float> block_acc_;
  std::vector<const_split_view> views_h_, views_x_;
  step_context caller_context_;

  std::unique_ptr<conv_workers> workers_;
  std::uint64_t late_ = 0;
};

}  // namespace keltra
