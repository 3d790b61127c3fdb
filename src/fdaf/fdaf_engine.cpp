// The partitioned-block frequency-domain adaptive filter.
//
// Scaling: a partition's weight spectrum is kept as FFT(w_p padded) / N, so
// that the unnormalised inverse of sum_p W_p X_p is the overlap-save output
// itself and the unnormalised inverse of W_p is w_p: no 1/N passes over the
// output or in the projections beyond the B taps kept.
#include "fdaf/fdaf_engine.h"

#include "common/simd.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

namespace keltra {

namespace {

// Until the control takes over, each bin's normaliser is at least this share of the
// average bin power (a weak bin then learns as in time-domain NLMS).
constexpr double kAverageShare = 0.75;

// Once the control has taken over, each bin is normalised by its own power, floored
// at this share of the average: speech's weak high bins learn faster.
constexpr double kAdaptedShare = 0.02;

// Per-sample input power below which the input counts as silence.
constexpr double kSilentPower = 1e-20;

// The share of the long-term bin power (a peak decaying by e over four filter
// lengths) in every bin's normaliser: pauses at dither level do not divide noise by nothing.
constexpr double kLevelShare = 1e-2;

// And this share of d's power over the filter's 2 B P samples (smoothed by
// kDesiredSmoothing a block): an input 30 dB below d cannot be what makes d.
constexpr double kDesiredShare = 1e-3;
constexpr double kDesiredSmoothing = 0.1;

// The leak estimate's pace (per block, at most kBeta0 times the output over the error
// energy, at most kBetaMax) and its floor until the near-end noise is known (-25 dB).
constexpr double kBeta0 = 0.03;
constexpr double kBetaMax = 0.008;
constexpr double kMinLeak = 0.003;

// The leak's pace during a double-talk hold: a changed path still raises it, a talker
// scatters it less.
constexpr double kHeldLeakRate = 0.3;

// A filter whose leak was below this (-30 dB) when a hold began leaves the talker's
// blocks out of the leak's measurement (the error's trend would fall for seconds after the talk).
constexpr double kSettledLeak = 1e-3;

// The near-end noise: the lowest error energy of blocks whose input has been
// kSilentShare of its recent peak or less for kSilentBlocks blocks, rising by kNoiseRise a
// silent block; once known, the leak's floor is the error beyond it over the output
// (smoothed by kExcessSmoothing), held between kLowestLeak (-40 dB) and kMinLeak.
constexpr double kSilentShare = 1e-4;
constexpr std::size_t kSilentBlocks = 2;
constexpr double kNoiseRise = 1.05;
constexpr double kExcessSmoothing = 0.05;
constexpr double kLowestLeak = 1e-4;

// Input that never pauses: once the error has stopped falling (over one filter length
// at least kSteadyFall of itself over four) and the leak explains at most kUnexplainedShare of
// it, the rest is near-end noise and the floor is the leak measured.
constexpr double kUnexplainedShare = 0.5;
constexpr double kSteadyFall = 0.9;

// Double talk: an error kTalkRatio times the echo expected, with a squared correlation
// to the output below kTalkCorrelation, freezes learning for kTalkHoldSamples (longer than
// a talker's pauses between words); the error's floor rises by kFloorRise a block.
constexpr double kTalkRatio = 16.0;
constexpr double kTalkCorrelation = 0.05;
constexpr std::size_t kTalkHoldSamples = 16384;

// A block of a hold whose error is below this times the echo expected holds no talker
// and is learnt from (the gaps between words, the talk's end).
constexpr double kCleanRatio = 1.5;

// A loud error whose squared correlation with the output is below this / dof (the
// block's effective number of independent samples) or negative is not learnt from, but
// starts no hold: chance correlation must not take a full step on a talker's first blocks.
constexpr double kChanceCorrelation = 4.0;

// A talker's blocks in a filter still learning count in the error's trend at most
// this times the output's trend, so that a loud talk does not hold the leak high afterwards.
constexpr double kTalkTrendRatio = 4.0;
constexpr double kFloorRise = 1.01;

// The error's squared correlation with the output times kCorrelationStep bounds every
// controlled step from below (a changed path shows there before the leak rises); the cap is
// the larger of the user's step and kLeakCap * leak, at most kLargestStep.
constexpr double kCorrelationStep = 8.0;
constexpr double kLeakCap = 2.0;
constexpr double kLargestStep = 0.95;

// Loud near-end noise: once it is known, the user's step is capped where its excess
// error, mu / (2 - mu) of the noise, is kNoiseExcess of d's level (smoothed by
// kLevelSmoothing); otherwise the steps settle at the cap and their excess is the residual.
constexpr double kNoiseExcess = 0.01;
constexpr double kLevelSmoothing = 0.01;

// Per-partition gains: the share of the update that follows the measured decay profile,
// the profile's exponent (amplitude from energies), its steepest slope (80 dB over the
// filter), and the largest gain, at most kGainBound over the step cap.
constexpr double kGainShare = 0.9;
constexpr double kGainPower = 0.5;
constexpr double kSteepestDecay = 18.4;
constexpr double kGainMax = 3.0;
constexpr double kGainBound = 1.0;

// Growth: the first length is a quarter of the filter but at least kGrowthFirst
// partitions; each length learns for kGrowthBlocks times its partitions, then doubles.
constexpr std::size_t kGrowthShare = 4;
constexpr std::size_t kGrowthFirst = 20;
constexpr std::size_t kGrowthBlocks = 2;

// Echo-path change: over about kChangeSmoothing samples, blocks with an output of at
// least kChangeEcho of d's energy, an error correlated below -kChangeCorrelation with the
// output and kChangeRatio times as loud as d, with d at kChangeLevel of its peak, for
// kChangeSamples in a row, in a converged filter.
constexpr double kChangeSmoothing = 2048.0;
constexpr double kChangeEcho = 0.25;
constexpr double kChangeCorrelation = 0.4;
constexpr double kChangeRatio = 0.7;
constexpr double kChangeLevel = 0.1;
constexpr std::size_t kChangeSamples = 1024;

// During a hold, longer: two voices can correlate over a few thousand samples. A filter
// has converged once its error has been kConvergedRatio of d (10 dB) since its start.
constexpr std::size_t kHeldChangeSamples = 2048;
constexpr double kConvergedRatio = 0.1;

// After a restart, the blocks of the last kRelearnSamples that the old filter left at
// least kRelearnRatio of d are learnt again, kRelearnPasses times, from the new zero taps.
constexpr std::size_t kRelearnSamples = 8192;
constexpr double kRelearnRatio = 0.25;
constexpr std::size_t kRelearnPasses = 1;

std::size_t relearn_blocks(std::size_t block) noexcept { return (kRelearnSamples + block - 1) / block; }

// A block with more than 1 / kRailShare of its samples at d's rails (see rails.h) is
// not learnt from: the samples left are chosen by d's size and biased by a talker.
constexpr std::size_t kRailShare = 4;
}  // namespace

double fdaf_engine::memory_bytes(std::size_t taps, std::size_t block) noexcept {
  const double partitions = static_cast<double>((taps - 1) / block + 1);
  const double stride = static_cast<double>(split_stride(block + 1));
  const double b = static_cast<double>(block);
  // weights, their safe copy and input spectra; power, history, time and
  // spectrum scratch; error and pending spectra; the learning-rate control's
  // output samples and four power spectra; the growing filter's input power;
  // per partition, its weight energy, its block's input energy and its gain.
  // The recent blocks: aged spectra, d and two energies each.
  const double recent = static_cast<double>(relearn_blocks(block));
  return (32.0 * stride + 20.0) * partitions + 4.0 * b + 8.0 * stride + (8.0 * (b + 1) + 8.0 * b + 8.0 * b + 8.0 * (b + 1)) +
         16.0 * stride + 8.0 * b + 40.0 * (b + 1) + recent * (8.0 * stride + 4.0 * b + 16.0);
}

std::unique_ptr<fdaf_engine> fdaf_engine::create(std::size_t taps, std::size_t block,
                                                 float step) noexcept {
  std::unique_ptr<fdaf_engine> f(new (std::nothrow) fdaf_engine);
  if (!f) return nullptr;
  f->taps_ = taps;
  f->block_ = block;
  f->partitions_ = (f->taps_ - 1) / f->block_ + 1;
  f->bins_ = f->block_ + 1;
  f->stride_ = split_stride(f->bins_);
  f->step_ = step;
  f->replay_ = relearn_blocks(block);
  const std::size_t per_partition = 2 * f->stride_;
  if (!memory_could_exist(memory_bytes(taps, block))) return nullptr;
  if (f->partitions_ > SIZE_MAX / per_partition ||
      !f->weights_.allocate(f->partitions_ * per_partition) ||
      !f->inputs_.allocate(f->partitions_ * per_partition) || !f->power_.allocate(f->bins_) ||
      !f->history_.allocate(2 * f->block_) || !f->time_.allocate(2 * f->block_) ||
      !f->spectrum_.allocate(f->bins_) || !f->work_.allocate(per_partition) ||
      !f->pending_.allocate(per_partition) || !f->safe_.allocate(f->partitions_ * per_partition) ||
      !f->echo_.allocate(2 * f->block_) || !f->echo_power_.allocate(f->bins_) ||
      !f->error_power_.allocate(f->bins_) ||
      !f->error_trend_.allocate(f->bins_) || !f->echo_trend_.allocate(f->bins_) ||
      !f->active_power_.allocate(f->bins_) ||
      !f->partition_energy_.allocate(f->partitions_) ||
      !f->block_energy_.allocate(f->partitions_) || !f->gains_.allocate(f->partitions_) ||
      f->replay_ > SIZE_MAX / per_partition || !f->aged_.allocate(f->replay_ * per_partition) ||
      !f->recent_desired_.allocate(f->replay_ * f->block_) ||
      !f->recent_energy_.allocate(2 * f->replay_) ||
      !f->foreground_.allocate(f->partitions_ * per_partition) ||
      !f->foreground_out_.allocate(f->block_) || !f->foreground_next_.allocate(per_partition)) {
    return nullptr;
  }
  f->pair_ = fdaf::filter_pair(taps, block);
  f->fft_ = real_fft::create(2 * f->block_);
  if (!f->fft_) return nullptr;
  f->partition_energy_.zero();
  f->block_energy_.zero();
  for (std::size_t p = 0; p < f->partitions_; ++p) f->gains_[p] = 1.0f;
  f->start_growth();
  return f;
}

// This block's output of the foreground into foreground_out_ (time_ and
// spectrum_ are clobbered): partition 0's share added to the others',
// summed during the previous block.
void fdaf_engine::foreground_output() noexcept {
  if (foreground_silent_) {
    foreground_out_.zero();
    return;
  }
  const split_view acc = next_foreground_output();
  multiply_add(foreground(0), input(0), acc, bins_);
  interleave(acc, spectrum_.data(), bins_);
  fft_->inverse(spectrum_.data(), time_.data());
  std::memcpy(foreground_out_.data(), time_.data() + block_, block_ * sizeof(float));
}

// Acts on the pair's decision from this block's energies of the
// background's and the foreground's errors, of d and of the difference of
// the two outputs; false when the background's weights were replaced, whose
// error this block no longer describes.
bool fdaf_engine::choose(double background, double foreground, double desired,
                         double difference) noexcept {
  const std::size_t floats = partitions_ * 2 * stride_;
  switch (pair_.decide({background, foreground, desired, difference}, foreground_silent_)) {
    case fdaf::filter_pair::action::take_background:
      std::memcpy(foreground_.data(), weights_.data(), floats * sizeof(float));
      foreground_silent_ = false;
      return true;  // its share of the next output is summed as the background learns
    case fdaf::filter_pair::action::restore_background:
      std::memcpy(weights_.data(), foreground_.data(), floats * sizeof(float));
      refill_pending();
      return false;
    case fdaf::filter_pair::action::clear_foreground:
      foreground_.zero();
      foreground_silent_ = true;
      return true;
    case fdaf::filter_pair::action::restart_runaway:
      restart_path();
      return false;
    default:  // a changed echo path is the background's own to find
      return true;
  }
}

// Time-domain taps of the partition spectrum w into time_[0 .. 2 B)
// (spectrum_ is clobbered).
void fdaf_engine::weight_taps(split_view w) noexcept {
  interleave(w, spectrum_.data(), bins_);
  fft_->inverse(spectrum_.data(), time_.data());
}

// Projects W_p onto the spectra of partition p's own taps: the gradient
// constraint.
void fdaf_engine::constrain(std::size_t p, bool measure) noexcept {
  const std::size_t n = 2 * block_;
  weight_taps(weight(p));
  const std::size_t kept = taps_of(p);
  const float scale = 1.0f / static_cast<float>(n);
  double energy = 0.0;
  for (std::size_t j = 0; j < kept; ++j) {
    const double t = time_[j];
    energy += t * t;
    time_[j] *= scale;
  }
  if (measure) partition_energy_[p] = energy;
  std::fill(time_.data() + kept, time_.data() + n, 0.0f);
  fft_->forward(time_.data(), spectrum_.data());
  split(spectrum_.data(), weight(p), bins_);
}

// The next block's output of partitions 1 .. P-1 afresh.
void fdaf_engine::refill_pending() noexcept {
  std::fill(pending_.data(), pending_.data() + 2 * stride_, 0.0f);
  for (std::size_t p = 1; p < partitions_; ++p) multiply_add(weight(p), input(p - 1), next_output(), bins_);
  foreground_next_.zero();
  if (foreground_silent_) return;
  for (std::size_t p = 1; p < partitions_; ++p)
    multiply_add(foreground(p), input(p - 1), next_foreground_output(), bins_);
}

// One block: the input enters, both filters make their outputs, the
// foreground's is sent, the pair decides which taps each keeps, and the
// background learns with the steps of the learning-rate control.
void fdaf_engine::process_block(const float *x, const float *d, float *y) noexcept {
  take_input(x);
  foreground_output();
  background_output();
  rails_.observe(d, block_);
  block_stats s = send(d, y);
  if (!learnable(s)) {
    recent_energy_[2 * recent_newest_] = std::numeric_limits<double>::quiet_NaN();
    refill_pending();
    return;
  }
  // Which taps each filter keeps (see filter_pair).
  if (!choose(s.error, s.foreground, s.desired, s.difference)) return;
  if (!keep_path(s)) return;
  detect_talk(s);
  measure_leak(s);
  settle_leak(s);
  if (!scale_error(s)) {
    refill_pending();
    return;
  }
  update();
}

// The newest input spectrum takes the oldest one's slot and place in S.
void fdaf_engine::take_input(const float *x) noexcept {
  const std::size_t b = block_, bins = bins_;
  complex_float *spectrum = spectrum_.data();
  std::memmove(history_.data(), history_.data() + b, b * sizeof(float));
  std::memcpy(history_.data() + b, x, b * sizeof(float));
  fft_->forward(history_.data(), spectrum);
  newest_ = (newest_ + partitions_ - 1) % partitions_;
  // The spectrum leaving the ring is kept for relearn_recent.
  aged_newest_ = (aged_newest_ + replay_ - 1) % replay_;
  std::memcpy(aged_.data() + 2 * stride_ * aged_newest_, input(0).re, 2 * stride_ * sizeof(float));
  swap_power(spectrum, input(0), power_.data(), bins);
  split(spectrum, input(0), bins);
  if (active_ < partitions_) {
    // The spectrum that has just aged out of the growing filter leaves its sum.
    const const_split_view entering = input(0), leaving = input(active_);
    double *power = active_power_.data();
    for (std::size_t m = 0; m < bins; ++m) {
      const double er = entering.re[m], ei = entering.im[m];
      const double lr = leaving.re[m], li = leaving.im[m];
      power[m] += (er * er + ei * ei) - (lr * lr + li * li);
    }
  }
}

// Output: overlap-save, the second half of the circular convolution, into
// time_[B .. 2 B). The older partitions' share was summed in the previous
// block's update.
void fdaf_engine::background_output() noexcept {
  const split_view out = next_output();
  multiply_add(weight(0), input(0), out, bins_);
  interleave(out, spectrum_.data(), bins_);
  fft_->inverse(spectrum_.data(), time_.data());
}

// Sends the foreground's output and forms the background's error (into
// time_[B .. 2 B), its output into echo_[B .. 2 B)) and the block's
// energies; keeps d and the energies for relearn_recent. d is read before
// y is written, so y may be d; x is already in history.
fdaf_engine::block_stats fdaf_engine::send(const float *d, float *y) noexcept {
  const std::size_t b = block_;
  float *time = time_.data();
  float *estimate = echo_.data();  // the output, behind B zeros
  const float *sent = foreground_out_.data();
  const bool rails = rails_.any();
  block_stats s;
  recent_newest_ = (recent_newest_ + replay_ - 1) % replay_;
  recent_count_ = std::min(recent_count_ + 1, replay_);
  float *recent_d = recent_desired_.data() + recent_newest_ * b;
  for (std::size_t i = 0; i < b; ++i) {
    const float d_in = d[i];
    const float y_out = time[b + i];
    y[i] = sent[i];
    // At a rail (see rails.h); a non-finite sample is caught below.
    const bool clipped = rails && std::isfinite(d_in) && std::isfinite(y_out) && rails_.at(d_in);
    s.at_rails += clipped;
    const float d_i = clipped ? 0.0f : d_in;
    recent_d[i] = clipped ? std::numeric_limits<float>::quiet_NaN() : d_in;
    const float y_i = clipped ? 0.0f : y_out;
    const float e_i = d_i - y_i;
    const double x_i = history_[b + i];
    time[b + i] = e_i;
    estimate[b + i] = y_i;
    s.largest_error = std::max(s.largest_error, simd::magnitude_bits(e_i));
    s.input += x_i * x_i;
    s.desired += static_cast<double>(d_i) * d_i;
    s.estimate += static_cast<double>(y_i) * y_i;
    s.error += static_cast<double>(e_i) * e_i;
    s.cross += static_cast<double>(e_i) * y_i;
    const float f_i = clipped ? 0.0f : sent[i];
    s.foreground += static_cast<double>(d_i - f_i) * (d_i - f_i);
    s.difference += static_cast<double>(y_i - f_i) * (y_i - f_i);
  }
  block_energy_[newest_] = std::isfinite(s.input) ? s.input : 0.0;
  double *recent_energy = recent_energy_.data() + 2 * recent_newest_;
  recent_energy[0] = s.error;
  recent_energy[1] = s.desired;
  if (std::isfinite(s.input)) {
    input_peak_ = std::max(s.input, input_peak_ * (1.0 - 0.25 / static_cast<double>(partitions_)));
    silent_blocks_ = s.input <= kSilentShare * input_peak_ ? silent_blocks_ + 1 : 0;
  }
  return s;
}

// A non-finite sample never reaches the weights, nor the statistics the
// step control, the pair and the safe copy keep. With a non-finite input in
// the filter (S, the output and the error are then not finite) or a
// non-finite desired sample, the block is filtered but not learnt from; nor
// is a block with many samples at d's rails (see kRailShare). Forms S's
// mean over the bins.
bool fdaf_engine::learnable(block_stats &s) noexcept {
  s.mean = average_power();
  if (!std::isfinite(s.mean)) {
    // A non-finite input spectrum entered S, or has just left it (the running
    // sum keeps the NaN of its subtraction): sum S afresh from the ring.
    recompute_power();
    s.mean = average_power();
  }
  return !(step_ == 0.0f || s.at_rails * kRailShare > block_ || !std::isfinite(s.mean) ||
           s.largest_error >= simd::kNonFiniteMagnitude || !std::isfinite(s.estimate) ||
           !std::isfinite(s.desired) || !std::isfinite(s.foreground));
}

// The safe copy and a changed echo path; false when the weights went back
// to the copy or learning started over.
bool fdaf_engine::keep_path(const block_stats &s) noexcept {
  // Every 4 P blocks the weights are kept aside if the filter removes more
  // than it adds (smoothed error energy below smoothed desired energy, over
  // about ten blocks). Once there is a copy, the weights go back to it when
  // the smoothed error grows eight times louder than the desired signal
  // (the filter adds seven times what it should remove: diverging, or
  // pulled off by something the step control did not foresee; a changed
  // echo path alone makes about twice).
  smoothed_error_ += 0.1 * (s.error - smoothed_error_);
  smoothed_desired_ += 0.1 * (s.desired - smoothed_desired_);
  if (smoothed_error_ > 8.0 * smoothed_desired_ && saved_) {
    restore();
    return false;
  }
  if (++since_saved_ >= 4 * partitions_ && smoothed_error_ < smoothed_desired_) {
    std::memcpy(safe_.data(), weights_.data(), partitions_ * 2 * stride_ * sizeof(float));
    since_saved_ = 0;
    saved_ = true;
  }
  // A changed echo path: learning starts over from zero taps.
  if (path_changed(s.error, s.desired, s.estimate, s.cross)) {
    restart_path();
    return false;
  }
  return true;
}

// The power spectra of the block's output and error (the error's spectrum
// stays in spectrum_ for scale_error), and double talk. Once adapted, a
// block whose error is more than kTalkRatio times the residual echo
// expected (leak * output energy) plus the error's floor, and not
// correlated with the output, freezes the filter for kTalkHoldSamples
// samples (from the last such block on), except in its blocks whose error
// is below kCleanRatio times that (with the leak from the hold's start, if
// lower): those hold no talker. After a changed echo path the old output
// shows in the error, against it (correlation near Sy / Se); near-end
// speech does not.
void fdaf_engine::detect_talk(block_stats &s) noexcept {
  const std::size_t b = block_, bins = bins_;
  complex_float *spectrum = spectrum_.data();
  float *estimate = echo_.data();
  float *time = time_.data();
  std::fill(estimate, estimate + b, 0.0f);
  fft_->forward(estimate, spectrum);
  double *echo_power = echo_power_.data();
  for (std::size_t m = 0; m < bins; ++m) echo_power[m] = std::norm(spectrum[m]);
  std::fill(time, time + b, 0.0f);
  fft_->forward(time, spectrum);
  double *error_power = error_power_.data();
  double spread = 0.0, echo_sum = 0.0;
  s.error_sum = 0.0;
  for (std::size_t m = 0; m < bins; ++m) {
    error_power[m] = std::norm(spectrum[m]);
    s.error_sum += error_power[m];
    echo_sum += echo_power[m];
    spread += error_power[m] * echo_power[m];
  }
  // The block's effective number of samples (see kChanceCorrelation).
  const double dof = spread > 0.0 ? s.error_sum * echo_sum / spread : static_cast<double>(b);
  const double chance = kChanceCorrelation / dof;
  const double leak_before = leak_pyy_ > 0.0 ? std::clamp(leak_pey_ / leak_pyy_, kMinLeak, 1.0) : 1.0;
  error_floor_ = error_floor_ <= 0.0 ? s.error : std::min(s.error, error_floor_ * kFloorRise);
  s.correlation = s.error > 0.0 && s.estimate > 0.0 ? s.cross * s.cross / (s.error * s.estimate) : 0.0;
  const bool loud_error = adapted_ && s.error > kTalkRatio * (leak_before * s.estimate + error_floor_);
  // In a converged filter, a loud error that correlates with the output
  // no more than chance could make it, or against it, is not learnt from
  // (and starts no hold; see kChanceCorrelation).
  const bool ambiguous = loud_error && converged_ && s.correlation >= kTalkCorrelation &&
                         (s.correlation < chance || s.cross < 0.0);
  if (loud_error && s.correlation < kTalkCorrelation) {
    if (talk_hold_ == 0) {
      hold_leak_ = leak_before;
      hold_settled_ = leak_settled();
    }
    talk_hold_ = (kTalkHoldSamples + b - 1) / b;
  } else if (talk_hold_ > 0) {
    --talk_hold_;
  }
  s.talking = ambiguous ||
              (talk_hold_ > 0 &&
               !(s.error < kCleanRatio * (std::min(leak_before, hold_leak_) * s.estimate + error_floor_)));
}

// The leak: the regression of the error's power changes on the output's
// over the bins and over time. It goes on being measured while the filter
// is held: a changed echo path can leave an error that the old output does
// not explain (halfway between the old path and the new one the error is
// uncorrelated with the output) and that the leak of the old path calls
// double talk; held with it, the filter would stay there for good. A
// near-end talker, independent of the output, leaves the regression
// unbiased on average, whereas a changed path raises it until the error
// counts as echo again. Within a hold it follows at kHeldLeakRate of its
// pace: a talker's power changes scatter the regression.
void fdaf_engine::measure_leak(const block_stats &s) noexcept {
  const std::size_t bins = bins_;
  const double smooth = std::min(1.0, 0.35 / static_cast<double>(partitions_));
  // A talker's blocks in a settled filter leave the error's trend as it
  // was (see kSettledLeak).
  const bool settled_now = talk_hold_ > 0 ? hold_settled_ : leak_settled();
  const bool left_out = s.talking && settled_now;
  const double error_smooth = left_out ? 0.0 : smooth;
  // A talker's blocks in a filter still learning count in the error's
  // trend and the regression as at most kTalkTrendRatio times the output's
  // trend.
  double trend_scale = 1.0;
  if (s.talking && !settled_now) {
    double level = 0.0;
    for (std::size_t m = 0; m < bins; ++m) level += echo_trend_[m];
    if (s.error_sum > kTalkTrendRatio * level) trend_scale = kTalkTrendRatio * level / s.error_sum;
  }
  const double *error_power = error_power_.data();
  const double *echo_power = echo_power_.data();
  double pey = 0.0, pyy = 0.0;
  for (std::size_t m = 0; m < bins; ++m) {
    const double eh = trend_scale * error_power[m] - error_trend_[m];
    const double yh = echo_power[m] - echo_trend_[m];
    pey += eh * yh;
    pyy += yh * yh;
    error_trend_[m] += error_smooth * eh;
    echo_trend_[m] += smooth * yh;
  }
  if (pyy > 0.0 && s.error > 0.0 && !left_out) {
    const double root = std::sqrt(pyy);
    const double alpha = (talk_hold_ > 0 ? kHeldLeakRate : 1.0) *
                         std::min(kBeta0 * s.estimate, kBetaMax * s.error) / s.error;
    leak_pey_ = (1.0 - alpha) * leak_pey_ + alpha * pey / root;
    leak_pyy_ = (1.0 - alpha) * leak_pyy_ + alpha * root;
  }
}

// The leak held to its floor: kMinLeak, or once the near-end noise is known
// the residual echo measured beyond it (see kLowestLeak), or for input that
// never pauses the leak measured once the error is steady (see
// kUnexplainedShare); and the residual echo's share of the error (rer).
void fdaf_engine::settle_leak(block_stats &s) noexcept {
  if (silent_blocks_ >= kSilentBlocks && talk_hold_ == 0) {
    noise_ = noise_ > 0.0 ? std::min(s.error, noise_ * kNoiseRise) : s.error;
    rung_out_ = rung_out_ || 2 * silent_blocks_ * block_ >= taps_;
  }
  double leak_floor = kMinLeak;
  if (noise_ > 0.0) {
    // Not followed in a talker's blocks (see kSettledLeak).
    if (!s.talking) {
      excess_avg_ += kExcessSmoothing * ((s.error - noise_) - excess_avg_);
      output_avg_ += kExcessSmoothing * (s.estimate - output_avg_);
    }
    // A residual above the noise: the error is mostly residual echo, as
    // noise-free, and the floor stays where it was.
    if (output_avg_ > 0.0 && excess_avg_ <= noise_)
      leak_floor = std::clamp(excess_avg_ / output_avg_, kLowestLeak, kMinLeak);
  } else if (adapted_ && leak_pyy_ > 0.0) {
    if (!s.talking) {
      unpaused_error_ += kExcessSmoothing * (s.error - unpaused_error_);
      unpaused_output_ += kExcessSmoothing * (s.estimate - unpaused_output_);
      // Steady: the error over one filter length no longer below its mean
      // over four by more than kSteadyFall.
      const double p = static_cast<double>(partitions_);
      if (error_short_ <= 0.0) error_short_ = error_long_ = s.error;
      error_short_ += std::min(1.0, 1.0 / p) * (s.error - error_short_);
      error_long_ += std::min(1.0, 0.25 / p) * (s.error - error_long_);
      if (++unpaused_blocks_ >= 4 * partitions_ && error_short_ >= kSteadyFall * error_long_) steady_ = true;
    }
    const double measured = leak_pey_ / leak_pyy_;
    if (steady_ && unpaused_output_ > 0.0 && measured * unpaused_output_ <= kUnexplainedShare * unpaused_error_)
      leak_floor = std::clamp(measured, kLowestLeak, kMinLeak);
  }
  s.leak = leak_pyy_ > 0.0 ? std::clamp(leak_pey_ / leak_pyy_, leak_floor, 1.0) : 1.0;
  double rer = s.error > 0.0 ? 3.0 * s.leak * s.estimate / s.error : 0.0;
  if (s.error > 0.0 && s.estimate > 0.0) rer = std::max(rer, s.cross * s.cross / (s.error * s.estimate));
  s.rer = std::min(rer, 0.5);
}

// The error spectrum scaled bin by bin into scratch(): each bin's step from
// the learning-rate control over its normaliser. Until the control takes
// over, each bin's power is floored at kAverageShare of the average bin's:
// a bin far stronger than average (a spectral line) is normalised by its
// own power, a weak bin by about the average power, as in a time-domain
// NLMS filter (normalising weak bins by their own small power at a fixed
// step would give them large steps, and the projections, which mix
// neighbouring bins, would carry their gradient noise into the strong
// bins). Once the control has taken over, its steps keep that noise small
// and each bin goes by its own power (floored at kAdaptedShare of the
// average). The floor ties the normaliser to the signals' levels, so that
// in pauses the step shrinks with the input. False when the scaled
// spectrum is not finite.
bool fdaf_engine::scale_error(const block_stats &s) noexcept {
  const std::size_t b = block_, bins = bins_;
  double mean = s.mean;
  level_ = std::max(mean, level_ * (1.0 - 0.25 / static_cast<double>(partitions_)));
  desired_power_ += kDesiredSmoothing * (s.desired / static_cast<double>(b) - desired_power_);
  const double floor = normaliser_floor();
  const bool heard = s.input > floor / static_cast<double>(2 * partitions_);
  if (active_ < partitions_ && heard && ++growth_blocks_ > kGrowthBlocks * active_) {
    active_ = std::min(partitions_, 2 * active_);
    growth_blocks_ = 0;
    recompute_active_power();
  }
  const bool growing = active_ < partitions_;
  if (!adapted_) {
    if (heard) adapted_sum_ += step_;
    adapted_ = adapted_sum_ > static_cast<double>(partitions_) && leak_pyy_ > 0.0 && !growing;
  }
  // While the filter grows, its partitions' own input power and a floor
  // scaled to their number.
  const double *power = power_.data();
  double floor_now = floor;
  if (growing) {
    mean = growing_mean();
    power = active_power_.data();
    floor_now = floor * static_cast<double>(active_) / static_cast<double>(partitions_);
  }
  const double share = adapted_ ? kAdaptedShare : kAverageShare;
  const double step = static_cast<double>(step_);
  const double cap = step_cap(s);
  double largest_gain = 1.0;
  if (growing) {
    std::fill(gains_.data(), gains_.data() + partitions_, 1.0f);
  } else {
    fit_profile();
    largest_gain = update_gains(cap);
  }
  const double scale = 1.0 / static_cast<double>(b);
  const split_view err = scratch();
  const float *e = reinterpret_cast<const float *>(spectrum_.data());
  const double *error_power = error_power_.data();
  const double *echo_power = echo_power_.data();
  // Once the near-end noise is known, no bin's controlled step above the
  // block's residual echo over its error.
  const double bin_cap = noise_ > 0.0 && s.error > 0.0 ? s.leak * s.estimate / s.error
                                                       : std::numeric_limits<double>::infinity();
  for (std::size_t m = 0; m < bins; ++m) {
    const double own = std::max(power[m], 0.0);
    const double blended = std::max(own, share * mean) + floor_now;
    double mu = s.talking ? 0.0 : step;
    if (adapted_ && !s.talking) {
      const double rf = error_power[m] + 1e-30;
      mu = std::min(cap, std::max(kCorrelationStep * s.correlation,
                                  std::min(bin_cap, (0.7 * s.leak * echo_power[m] + 0.3 * s.rer * rf) / rf)));
    }
    const auto gain = static_cast<float>(mu * scale / blended);
    err.re[m] = e[2 * m] * gain;
    err.im[m] = e[2 * m + 1] * gain;
  }
  // Each bin of E is at most B max|e| and each gain at most
  // cap / (B (share * mean + floor)): a spectrum that overflowed (errors
  // near 1e30) is not learnt from either.
  return finite_error(s.largest_error, largest_gain * cap * scale / (share * mean + floor_now));
}

// The mean input power of the growing filter's partitions over the bins.
double fdaf_engine::growing_mean() noexcept {
  double mean = 0.0;
  for (std::size_t m = 0; m < bins_; ++m) mean += std::max(active_power_[m], 0.0);
  if (!std::isfinite(mean)) {
    // A non-finite spectrum has left the growing filter: sum afresh.
    recompute_active_power();
    mean = 0.0;
    for (std::size_t m = 0; m < bins_; ++m) mean += std::max(active_power_[m], 0.0);
  }
  return mean / static_cast<double>(bins_);
}

// The largest step of a bin this block: the user's, capped by loud
// near-end noise (see kNoiseExcess); once adapted, a large leak (the
// start, a changed path) may take it past the user's, up to kLargestStep.
double fdaf_engine::step_cap(const block_stats &s) noexcept {
  const double step = static_cast<double>(step_);
  if (!s.talking && silent_blocks_ == 0) level_avg_ += kLevelSmoothing * (s.desired - level_avg_);
  double user_step = step;
  if (rung_out_ && noise_ > 0.0) {
    const double t = kNoiseExcess * level_avg_ / noise_;
    user_step = std::min(step, 2.0 * t / (1.0 + t));
  }
  return adapted_ ? std::max(user_step, std::min(kLargestStep, kLeakCap * s.leak)) : step;
}

// Update, and sum the next block's output of partitions 1 .. P-1, whose
// inputs are then one block older: X_p next block is X_{p-1} now. The
// partitions projected after this block join the sum only once projected.
// While the filter grows, the partitions past its length only filter, and
// the projections take its partitions in turn. The foreground's share of
// the next block's output rides on the same pass, while the partitions'
// input spectra are at hand.
void fdaf_engine::update() noexcept {
  const std::size_t bins = bins_;
  const split_view err = scratch();
  const split_view out = next_output();
  std::fill(pending_.data(), pending_.data() + 2 * stride_, 0.0f);
  foreground_next_.zero();
  const float *g = gains_.data();
  conj_multiply_add(input(0), err, weight(0), g[0], bins);
  constrain(0);
  if (partitions_ == 1) return;
  const std::size_t learning = active_;
  const std::size_t rotating = learning > 1 ? next_rotating_ : partitions_;
  const split_view fg_next = next_foreground_output();
  for (std::size_t p = 1; p < partitions_; ++p) {
    if (!foreground_silent_) multiply_add(foreground(p), input(p - 1), fg_next, bins);
    if (p == rotating) {
      conj_multiply_add(input(p), err, weight(p), g[p], bins);
    } else if (p < learning) {
      update_then_filter(input(p), err, g[p], weight(p), input(p - 1), out, bins);
    } else {
      multiply_add(weight(p), input(p - 1), out, bins);
    }
  }
  if (rotating == partitions_) return;
  constrain(rotating);
  multiply_add(weight(rotating), input(rotating - 1), out, bins);
  next_rotating_ = rotating + 1 >= learning ? 1 : rotating + 1;
}

// The decay of the weights' energy along the filter: a line fitted by least
// squares to the logarithms of the partitions' energies (those measured so
// far, kept when each partition is projected), its slope held between
// -kSteepestDecay / P and 0. The gains' profile r per partition is its
// kGainPower power. O(P) a block.
void fdaf_engine::fit_profile() noexcept {
  const std::size_t parts = partitions_;
  double n = 0.0, sx = 0.0, sy = 0.0, sxx = 0.0, sxy = 0.0;
  for (std::size_t p = 0; p < parts; ++p) {
    const double e = partition_energy_[p];
    if (!(e > 0.0) || !std::isfinite(e)) continue;
    const double x = static_cast<double>(p);
    const double y = std::log(e);
    n += 1.0;
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
  }
  const double den = n * sxx - sx * sx;
  const double slope = n >= 3.0 && den > 0.0 ? (n * sxy - sx * sy) / den : 0.0;
  const double steepest = -kSteepestDecay / static_cast<double>(parts);
  ratio_ = std::exp(kGainPower * std::clamp(std::isfinite(slope) ? slope : 0.0, steepest, 0.0));
}

// Each partition's gain for this block, one scalar per partition (after
// Makino, Kaneda and Koizumi's exponentially weighted step, with the decay
// measured rather than assumed): (1 - a) + a c r^p, a = kGainShare, c
// making the gains' mean 1, at most kGainBound / cap (cap the largest step
// of a bin this block: no bin's step times its gain passes kGainBound),
// then divided by the input-energy-weighted mean gain of the partitions'
// blocks when that is over 1, so that the update's size, summed over the
// partitions, stays what the normalisation made it. Returns the largest.
double fdaf_engine::update_gains(double cap) noexcept {
  const std::size_t parts = partitions_;
  float *g = gains_.data();
  if (parts < 3) {
    for (std::size_t p = 0; p < parts; ++p) g[p] = 1.0f;
    return 1.0;
  }
  double sum = 0.0, a = 1.0;
  for (std::size_t p = 0; p < parts; ++p, a *= ratio_) sum += a;
  const double scale = static_cast<double>(parts) / sum;
  const double largest = std::max(1.0, std::min(kGainMax, kGainBound / cap));
  double weighted = 0.0, total = 0.0;
  a = 1.0;
  for (std::size_t p = 0; p < parts; ++p, a *= ratio_) {
    const double gp = std::min(largest, (1.0 - kGainShare) + kGainShare * scale * a);
    const double energy = block_energy_[(newest_ + p) % parts];
    weighted += gp * energy;
    total += energy;
    g[p] = static_cast<float>(gp);
  }
  const double mean = total > 0.0 ? weighted / total : 1.0;
  if (!(mean > 1.0) || !std::isfinite(mean)) return largest;
  for (std::size_t p = 0; p < parts; ++p) g[p] = static_cast<float>(g[p] / mean);
  return largest / mean;
}

// Growth, from zero taps (at the start, after reset and after a changed
// echo path): only the first partitions learn, normalised by their own
// input power, a filter short enough to learn fast from speech, where most
// of a room's energy lies; the partitions past it keep their taps (zero)
// and only filter. Each length learns for kGrowthBlocks times its
// partitions in blocks with input, then doubles, until the whole filter
// learns. The learning-rate control, and with it the double-talk
// detection, take over only once the filter is whole.
void fdaf_engine::start_growth() noexcept {
  const std::size_t first = std::max((partitions_ + kGrowthShare - 1) / kGrowthShare, kGrowthFirst);
  active_ = std::min(first, partitions_);
  growth_blocks_ = 0;
  next_rotating_ = 1;
  recompute_active_power();
}

// The input power of partitions 0 .. active_ - 1 afresh from the ring.
void fdaf_engine::recompute_active_power() noexcept {
  active_power_.zero();
  if (active_ == partitions_) return;
  for (std::size_t p = 0; p < active_; ++p) {
    const const_split_view x = input(p);
    for (std::size_t m = 0; m < bins_; ++m) {
      const double re = x.re[m];
      const double im = x.im[m];
      active_power_[m] += re * re + im * im;
    }
  }
}

// Whether the echo path has changed, from this block's energies of e, d and
// y and its sum of e y. A filter that has converged to an old path makes an
// output the microphone no longer holds: the error then carries the output
// with its sign reversed (e = d - y, with d and y uncorrelated, correlates
// with y by -|y| / |e|, about -0.7) and is about as loud as d, or louder.
// Near-end speech leaves the error uncorrelated with the output and quieter
// than d; a filter still converging leaves it correlated with the output
// positively (it misses part of the echo it makes). Counted only in a
// filter that has converged (the learning-rate control has taken over and
// the error has once been 10 dB below d: a filter that has learnt from a
// few words can do worse than nothing on the next ones), in blocks where
// the output is loud enough to judge it by, and with d at least a tenth of
// its recent peak (in the reverberant tail after a word, the error of a
// poorly learnt late part looks the same). Smoothed over about 2048
// samples, whatever the block: small blocks alone take double talk for a
// changed path.
bool fdaf_engine::path_changed(double error_energy, double desired_energy, double estimate_energy,
                               double cross) noexcept {
  const double a = std::min(1.0, static_cast<double>(block_) / kChangeSmoothing);
  change_error_ += a * (error_energy - change_error_);
  change_desired_ += a * (desired_energy - change_desired_);
  change_estimate_ += a * (estimate_energy - change_estimate_);
  change_cross_ += a * (cross - change_cross_);
  desired_peak_ = std::max(change_desired_, desired_peak_ * (1.0 - 0.25 / static_cast<double>(partitions_)));
  if (!(estimate_energy > kChangeEcho * desired_energy) || !adapted_) return false;
  const bool loud = change_desired_ > kChangeLevel * desired_peak_;
  converged_ = converged_ || (loud && change_error_ < kConvergedRatio * change_desired_);
  const bool looks_changed = converged_ && loud &&
                             change_cross_ < -kChangeCorrelation * std::sqrt(change_error_ * change_estimate_) &&
                             change_error_ > kChangeRatio * change_desired_;
  changed_samples_ = looks_changed ? changed_samples_ + block_ : 0;
  return changed_samples_ >= (talk_hold_ > 0 ? kHeldChangeSamples : kChangeSamples);
}

// The echo path has changed: zero taps, no safe copy (it holds the old
// path), the learning-rate control and the double-talk detection started
// over, and the filter grows again, having learnt the blocks since the
// change at once if the old filter had held its path (had a safe copy). A
// filter restarted before that was still learning, and whatever the
// detector read as a change is no path to relearn (relearnt, such a
// restart leads to another).
void fdaf_engine::restart_path() noexcept {
  const bool held = saved_;
  // The foreground holds the old path too: the output is d until the
  // background has learnt the new one.
  foreground_.zero();
  foreground_next_.zero();
  foreground_silent_ = true;
  pair_.restarted();
  weights_.zero();
  pending_.zero();
  since_saved_ = 0;
  saved_ = false;
  smoothed_error_ = smoothed_desired_ = 0.0;
  change_error_ = change_desired_ = change_estimate_ = change_cross_ = 0.0;
  changed_samples_ = 0;
  restart_control();
  start_growth();
  if (held) relearn_recent();
}

// The blocks since the change, learnt again from the new zero taps: a
// changed path is found only some blocks after it, and those blocks would
// otherwise be lost to learning. They are the recent ones back to the
// oldest whose error the old filter left at least kRelearnRatio times as
// loud as d, stopping at a block it still cancelled (blocks with d below
// kChangeLevel times its recent peak neither stop nor start the run: the
// far end's pauses; a quiet block louder in the error than in d carries
// the old output, and counts). Each is filtered by the new taps from the
// spectra kept, and its error learnt from as the growing filter learns
// (see start_growth): the same step and normalisation, each learning
// partition then projected. A filter of P partitions learning whole (a
// short one) takes the per-partition gains of its next block; the
// partitions' energies are not measured here: the profile keeps the old
// room's decay until the blocks to come measure the new one (measured from
// the barely learnt taps, with gains of 1 while relearning, the 16 kHz
// 0.3 s rooms came back later than without relearning). Cost per block relearnt: four transforms per
// learning partition (the projections; projecting partition 0 and one
// other in turn, as a block does, cost 5 times less but made a false
// restart at step 0.9), in all up to 2.4 ms at blocks of 64 in a filter of
// 16000 taps, 0.3 to 1.3 ms at blocks of 256 and 1024, in the call that
// finds the change.
void fdaf_engine::relearn_recent() noexcept {
  const std::size_t r = replay_, b = block_, bins = bins_;
  std::size_t count = 0;
  for (std::size_t k = 0; k < recent_count_; ++k) {
    const double *energy = recent_energy_.data() + 2 * ((recent_newest_ + k) % r);
    if (!std::isfinite(energy[0])) continue;
    if (!(energy[1] > kChangeLevel * desired_peak_)) {
      if (energy[0] > energy[1]) count = k + 1;
      continue;
    }
    if (energy[0] < kRelearnRatio * energy[1]) break;
    count = k + 1;
  }
  if (count == 0 || step_ == 0.0f) return;
  const std::size_t learning = active_;
  const double floor =
      normaliser_floor() * static_cast<double>(learning) / static_cast<double>(partitions_);
  const double rate = static_cast<double>(step_) / static_cast<double>(b);
  // The whole filter learns at once (a short one): the gains of the
  // profile as the block to come will take them.
  if (learning == partitions_) {
    fit_profile();
    update_gains(static_cast<double>(step_));
  }
  const float *g = gains_.data();
  float *time = time_.data();
  complex_float *spectrum = spectrum_.data();
  double *power = error_power_.data();
  const split_view out = next_output();
  const split_view err = scratch();
  for (std::size_t pass = 0; pass < kRelearnPasses; ++pass) {
    for (std::size_t k = count; k-- > 0;) {
      const std::size_t slot = (recent_newest_ + k) % r;
      if (!std::isfinite(recent_energy_[2 * slot])) continue;
      const float *d = recent_desired_.data() + slot * b;
      std::fill(pending_.data(), pending_.data() + 2 * stride_, 0.0f);
      std::fill(power, power + bins, 0.0);
      for (std::size_t p = 0; p < learning; ++p) {
        const split_view x = older(k + p);
        multiply_add(weight(p), x, out, bins);
        for (std::size_t m = 0; m < bins; ++m) {
          const double re = x.re[m], im = x.im[m];
          power[m] += re * re + im * im;
        }
      }
      interleave(out, spectrum, bins);
      fft_->inverse(spectrum, time);
      for (std::size_t i = 0; i < b; ++i) time[b + i] = std::isnan(d[i]) ? 0.0f : d[i] - time[b + i];
      std::fill(time, time + b, 0.0f);
      fft_->forward(time, spectrum);
      double mean = 0.0;
      for (std::size_t m = 0; m < bins; ++m) mean += power[m];
      mean /= static_cast<double>(bins);
      for (std::size_t m = 0; m < bins; ++m) {
        const auto gain = static_cast<float>(rate / (std::max(power[m], kAverageShare * mean) + floor));
        err.re[m] = spectrum[m].real() * gain;
        err.im[m] = spectrum[m].imag() * gain;
      }
      for (std::size_t p = 0; p < learning; ++p) {
        conj_multiply_add(older(k + p), err, weight(p), learning == partitions_ ? g[p] : 1.0f, bins);
        constrain(p, false);
      }
    }
  }
  refill_pending();
}

// Back to the safe copy, the smoothing and the learning-rate control
// started over (they had followed the filter that went wrong).
void fdaf_engine::restore() noexcept {
  std::memcpy(weights_.data(), safe_.data(), partitions_ * 2 * stride_ * sizeof(float));
  refill_pending();
  since_saved_ = 0;
  smoothed_error_ = smoothed_desired_ = 0.0;
  saved_ = false;  // once per copy: a copy that fails again is no safer
}

// Whether the scaled error spectrum scratch() is finite, given the largest
// |e| of the block's errors and a bound on the bins' gains. Each bin of E is
// at most B max|e|, so when that times the bound is far below the float
// range no bin can have overflowed and only a non-finite e (found in the
// loop that formed it, at no cost) can spoil the spectrum; otherwise, which
// takes errors near 1e30, the bins are looked at one by one.
bool fdaf_engine::finite_error(std::uint32_t largest_error, double gain_bound) const noexcept {
  if (largest_error >= simd::kNonFiniteMagnitude) return false;
  float largest = 0.0f;
  std::memcpy(&largest, &largest_error, sizeof largest);
  if (static_cast<double>(largest) * static_cast<double>(block_) * gain_bound < 1e30) return true;
  const float *re = work_.data();
  const float *im = work_.data() + stride_;
  for (std::size_t m = 0; m < bins_; ++m) {
    if (!std::isfinite(re[m]) || !std::isfinite(im[m])) return false;
  }
  return true;
}

// The mean over the bins of S; NaN or infinite when S is.
double fdaf_engine::average_power() const noexcept {
  double mean = 0.0;
  for (std::size_t m = 0; m < bins_; ++m) mean += std::max(power_[m], 0.0);
  return mean / static_cast<double>(bins_);
}

double fdaf_engine::normaliser_floor() const noexcept {
  const double filter_samples = static_cast<double>(2 * block_ * partitions_);
  return kLevelShare * level_ + kDesiredShare * filter_samples * desired_power_ +
         kSilentPower * filter_samples;
}

bool fdaf_engine::leak_settled() const noexcept {
  return leak_pyy_ > 0.0 && leak_pey_ < kSettledLeak * leak_pyy_;
}

void fdaf_engine::recompute_power() noexcept {
  power_.zero();
  for (std::size_t p = 0; p < partitions_; ++p) {
    const const_split_view x = input(p);
    for (std::size_t m = 0; m < bins_; ++m) {
      const double re = x.re[m];
      const double im = x.im[m];
      power_[m] += re * re + im * im;
    }
  }
}

void fdaf_engine::process(const float *x, const float *d, float *y,
                          std::size_t count) noexcept {
  for (std::size_t t = 0; t < count; t += block_) process_block(x + t, d + t, y + t);
}

void fdaf_engine::coefficients(float *coef) noexcept {
  if (foreground_silent_) {
    std::fill(coef, coef + taps_, 0.0f);
    return;
  }
  for (std::size_t p = 0; p < partitions_; ++p) {
    weight_taps(foreground(p));
    std::memcpy(coef + p * block_, time_.data(), taps_of(p) * sizeof(float));
  }
}

void fdaf_engine::set_coefficients(const float *coef) noexcept {
  const std::size_t n = 2 * block_;
  const float scale = 1.0f / static_cast<float>(n);
  for (std::size_t p = 0; p < partitions_; ++p) {
    const std::size_t kept = taps_of(p);
    for (std::size_t j = 0; j < kept; ++j) time_[j] = coef[p * block_ + j] * scale;
    std::fill(time_.data() + kept, time_.data() + n, 0.0f);
    fft_->forward(time_.data(), spectrum_.data());
    split(spectrum_.data(), weight(p), bins_);
  }
  std::memcpy(safe_.data(), weights_.data(), partitions_ * 2 * stride_ * sizeof(float));
  std::memcpy(foreground_.data(), weights_.data(), partitions_ * 2 * stride_ * sizeof(float));
  foreground_silent_ = false;
  pair_.reset();
  refill_pending();
  since_saved_ = 0;
  saved_ = true;
  restart_control();
  active_ = partitions_;  // loaded taps: the whole filter learns from the start
}

// The learning-rate control and the double-talk detection back to their
// start: the step is the user's until the filter has learnt for a filter
// length and the leak has been measured afresh. Loaded taps are another
// filter, whose leak is not the old one's; and a filter loaded with zeros
// has a silent output, from which the control, which scales the step by
// the output's share of the error, would never move it.
void fdaf_engine::restart_control() noexcept {
  error_trend_.zero();
  echo_trend_.zero();
  leak_pey_ = leak_pyy_ = adapted_sum_ = 0.0;
  adapted_ = false;
  error_floor_ = 0.0;
  talk_hold_ = 0;
  hold_settled_ = false;
  converged_ = false;
  error_short_ = error_long_ = 0.0;
  unpaused_blocks_ = 0;
  steady_ = false;
}

void fdaf_engine::reset() noexcept {
  weights_.zero();
  safe_.zero();
  inputs_.zero();
  power_.zero();
  history_.zero();
  pending_.zero();
  newest_ = 0;
  next_rotating_ = 1;
  level_ = smoothed_error_ = smoothed_desired_ = 0.0;
  partition_energy_.zero();
  block_energy_.zero();
  ratio_ = 1.0;
  since_saved_ = 0;
  saved_ = false;
  restart_control();
  desired_power_ = 0.0;
  input_peak_ = noise_ = excess_avg_ = output_avg_ = level_avg_ = 0.0;
  unpaused_error_ = unpaused_output_ = 0.0;
  rung_out_ = false;
  silent_blocks_ = 0;
  change_error_ = change_desired_ = change_estimate_ = change_cross_ = desired_peak_ = 0.0;
  changed_samples_ = 0;
  rails_.reset();
  foreground_.zero();
  foreground_next_.zero();
  foreground_silent_ = true;
  pair_.reset();
  aged_.zero();
  recent_count_ = 0;
  start_growth();
}

}  // namespace keltra
