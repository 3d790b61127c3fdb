// The partitioned-block frequency-domain adaptive filter behind keltra_fdaf
// (the algorithm and its scaling are described in keltra/fdaf.h).
#pragma once

#include "common/aligned.h"
#include "fdaf/filter_pair.h"
#include "fdaf/rails.h"
#include "fft/fft.h"
#include "fft/split_spectrum.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace keltra {

class fdaf_engine {
 public:
  // nullptr when memory (or an FFT plan) is not there, at once when
  // memory_bytes exceeds what the machine could ever give
  // (memory_could_exist). taps >= 1, 1 <= block, 0 < step < 1.
  static std::unique_ptr<fdaf_engine> create(std::size_t taps, std::size_t block,
                                             float step) noexcept;

  // The bytes the engine's arrays take (the FFT plan's own come on top).
  static double memory_bytes(std::size_t taps, std::size_t block) noexcept;

  // Filters and learns from count samples, a whole number of blocks. y may
  // be x or d.
  void process(const float *x, const float *d, float *y, std::size_t count) noexcept;

  // The taps of the filter that makes the output into coef[0 .. taps)
  // (uses the scratch space).
  void coefficients(float *coef) noexcept;

  // Weights and input history back to zero.
  void reset() noexcept;

  // A new step for the blocks to come; 0 freezes the filter.
  void set_step(float step) noexcept { step_ = step; }

  // Both filters (and the safe copy) take these taps, coef[0 .. taps).
  void set_coefficients(const float *coef) noexcept;

  std::size_t taps() const noexcept { return taps_; }
  std::size_t block() const noexcept { return block_; }

 private:
  fdaf_engine() = default;

  split_view weight(std::size_t p) noexcept {
    float *w = weights_.data() + 2 * stride_ * p;
    return {w, w + stride_};
  }
  // The spectrum of the 2 B input samples that end `age` blocks before the newest.
  split_view input(std::size_t age) noexcept {
    float *x = inputs_.data() + 2 * stride_ * ((newest_ + age) % partitions_);
    return {x, x + stride_};
  }
  // Any age up to P - 1 + R: past the ring, the spectra that aged out of it.
  split_view older(std::size_t age) noexcept {
    if (age < partitions_) return input(age);
    float *x = aged_.data() + 2 * stride_ * ((aged_newest_ + age - partitions_) % replay_);
    return {x, x + stride_};
  }
  split_view scratch() noexcept { return {work_.data(), work_.data() + stride_}; }
  split_view next_output() noexcept { return {pending_.data(), pending_.data() + stride_}; }
  // Taps of partition p that lie inside the filter.
  std::size_t taps_of(std::size_t p) const noexcept {
    return std::min(block_, taps_ - p * block_);
  }

  split_view foreground(std::size_t p) noexcept {
    float *w = foreground_.data() + 2 * stride_ * p;
    return {w, w + stride_};
  }
  split_view next_foreground_output() noexcept {
    return {foreground_next_.data(), foreground_next_.data() + stride_};
  }
  void foreground_output() noexcept;
  bool choose(double background, double foreground, double desired, double difference) noexcept;
  void weight_taps(split_view w) noexcept;
  void constrain(std::size_t p, bool measure = true) noexcept;
  // This block's energies and the learning-rate control's reading of them
  // (see process_block).
  struct block_stats {
    double input = 0.0, desired = 0.0, estimate = 0.0, error = 0.0, cross = 0.0;
    double foreground = 0.0, difference = 0.0;  // e_f energy, (y_b - y_f) energy
    std::uint32_t largest_error = 0;           // max |e|, see simd::magnitude_bits
    std::size_t at_rails = 0;
    double mean = 0.0;         // S's mean over the bins
    double error_sum = 0.0;    // the error's power spectrum, summed
    double correlation = 0.0;  // of e with y, squared
    bool talking = false;      // a double-talk block: not learnt from
    double leak = 1.0, rer = 0.0;
  };

  void process_block(const float *x, const float *d, float *y) noexcept;
  void take_input(const float *x) noexcept;
  void background_output() noexcept;
  block_stats send(const float *d, float *y) noexcept;
  bool learnable(block_stats &s) noexcept;
  bool keep_path(const block_stats &s) noexcept;
  void detect_talk(block_stats &s) noexcept;
  void measure_leak(const block_stats &s) noexcept;
  void settle_leak(block_stats &s) noexcept;
  bool scale_error(const block_stats &s) noexcept;
  double growing_mean() noexcept;
  double step_cap(const block_stats &s) noexcept;
  void update() noexcept;
  void refill_pending() noexcept;
  void restore() noexcept;
  void restart_control() noexcept;
  double average_power() const noexcept;
  // The floor of every bin's normaliser, for the whole filter (see
  // process_block).
  double normaliser_floor() const noexcept;
  // The leak measured below kSettledLeak.
  bool leak_settled() const noexcept;
  bool finite_error(std::uint32_t largest_error, double gain_bound) const noexcept;
  void recompute_power() noexcept;
  void fit_profile() noexcept;
  void start_growth() noexcept;
  void recompute_active_power() noexcept;
  bool path_changed(double error_energy, double desired_energy, double estimate_energy,
                    double cross) noexcept;
  void restart_path() noexcept;
  void relearn_recent() noexcept;
  double update_gains(double cap) noexcept;  // the largest gain

  std::size_t taps_ = 0;
  std::size_t block_ = 0;       // B
  std::size_t partitions_ = 0;  // P = ceil(taps / B)
  std::size_t bins_ = 0;        // B + 1 bins of a real transform of N = 2 B
  std::size_t stride_ = 0;      // split_stride(bins)
  float step_ = 0.0f;

  std::unique_ptr<real_fft> fft_;
  aligned_array<float> weights_;  // P split spectra W_p
  aligned_array<float> safe_;     // P split spectra: the safe copy
  // The foreground (see filter_pair): P split spectra whose output is sent,
  // whether they are all zero, and its output of this block.
  aligned_array<float> foreground_;
  bool foreground_silent_ = true;
  aligned_array<float> foreground_out_;
  aligned_array<float> foreground_next_;  // sum_{p>=1} F_p X_p for the next block
  fdaf::filter_pair pair_;
  fdaf::rails rails_;
  aligned_array<float> inputs_;   // ring of P split input spectra, newest at slot `newest_`
  aligned_array<double> power_;   // S = sum_p |X_p|^2 per bin
  aligned_array<float> history_;  // the last 2 B input samples
  aligned_array<float> time_;     // scratch, 2 B samples
  aligned_array<complex_float> spectrum_;  // scratch, interleaved
  aligned_array<float> work_;              // scratch split spectrum: the step-scaled error
  // sum_{p>=1} W_p X_p for the next block, made while updating the weights
  aligned_array<float> pending_;
  double level_ = 0.0;       // long-term mean bin power (a decaying peak)
  double desired_power_ = 0.0;  // per-sample power of d, smoothed
  double smoothed_error_ = 0.0, smoothed_desired_ = 0.0;  // block energies, smoothed
  std::size_t since_saved_ = 0;   // blocks since the safe copy was taken
  bool saved_ = false;            // there is a safe copy
  // Learning-rate control (see process_block).
  aligned_array<float> echo_;           // scratch, 2 B samples: the output
  aligned_array<double> echo_power_;    // scratch: its power spectrum
  aligned_array<double> error_power_;   // scratch: the error's power spectrum
  aligned_array<double> error_trend_;   // smoothed error power spectrum
  aligned_array<double> echo_trend_;    // smoothed output power spectrum
  double leak_pey_ = 0.0, leak_pyy_ = 0.0;
  // The leak's floor (see process_block): the peak block input energy,
  // decaying; how many blocks in a row the input has been silent; the
  // near-end noise, the lowest error energy of silent blocks, rising
  // slowly (0: not heard yet); the error energy beyond it and the output
  // energy, smoothed.
  double input_peak_ = 0.0, noise_ = 0.0;
  bool rung_out_ = false;  // a pause has outlasted half the filter (see kNoiseExcess)
  std::size_t silent_blocks_ = 0;
  double excess_avg_ = 0.0, output_avg_ = 0.0;
  // Before the noise is heard: the error and output energies, smoothed
  // (see kUnexplainedShare).
  double unpaused_error_ = 0.0, unpaused_output_ = 0.0;
  // The error energy smoothed over one and over four filter lengths, the
  // blocks counted, and whether the error has stopped falling (until a
  // restart).
  double error_short_ = 0.0, error_long_ = 0.0;
  std::size_t unpaused_blocks_ = 0;
  bool steady_ = false;
  double level_avg_ = 0.0;  // d's block energy, smoothed (see kNoiseExcess)
  double adapted_sum_ = 0.0;
  bool adapted_ = false;
  double error_floor_ = 0.0;  // the lowest block error energy, rising slowly
  std::size_t talk_hold_ = 0;
  double hold_leak_ = 0.0;  // the leak when the hold began
  bool hold_settled_ = false;  // that leak was below kSettledLeak
  double cross_avg_ = 0.0, error_avg_ = 0.0, estimate_avg_ = 0.0;         // blocks the filter stays frozen for double talk
  // Per-partition gains (see update_gains): the weight energy of each
  // partition, measured when it is projected, the input energy of each
  // block in the ring (slot as inputs_), and the gains of this block.
  aligned_array<double> partition_energy_;
  aligned_array<double> block_energy_;
  aligned_array<float> gains_;
  double ratio_ = 1.0;  // the gains' profile: r per partition
  // Growth (see start_growth): partitions 0 .. active_ - 1 learn, each bin
  // normalised by their input power (active_power_), until active_ = P;
  // growth_blocks_ counts the blocks with input at this length.
  std::size_t active_ = 0;
  aligned_array<double> active_power_;
  std::size_t growth_blocks_ = 0;
  // Echo-path change (see path_changed): the block energies of e, d and y
  // and the sum of e y, smoothed; the peak of the smoothed d energy,
  // decaying; how many samples in a row have looked like a changed path.
  double change_error_ = 0.0, change_desired_ = 0.0, change_estimate_ = 0.0, change_cross_ = 0.0;
  double desired_peak_ = 0.0;
  std::size_t changed_samples_ = 0;
  bool converged_ = false;  // the error has been 10 dB below d since the start
  // The recent blocks, learnt again after a restart (see relearn_recent):
  // the R input spectra that have aged out of the ring (newest at slot
  // aged_newest_), and per block of the last R (newest at slot
  // recent_newest_) d as it was learnt from (NaN at a rail) and the
  // error's and d's energies (error NaN: a block not learnt from).
  std::size_t replay_ = 0;  // R
  aligned_array<float> aged_;
  std::size_t aged_newest_ = 0;
  aligned_array<float> recent_desired_;
  aligned_array<double> recent_energy_;  // R pairs: error, d
  std::size_t recent_newest_ = 0;
  std::size_t recent_count_ = 0;  // blocks stored so far, at most R
  std::size_t newest_ = 0;
  std::size_t next_rotating_ = 1;  // the partition other than 0 projected after this block
};

}  // namespace keltra
