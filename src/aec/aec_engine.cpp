// The echo canceller's block step: the microphone high-passed, the far end
// aligned, the linear filter, the statistics.
#include "aec/aec_engine.h"

#include <keltra/aec.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

namespace keltra {

namespace {

// The filter's taps before the echo's onset once a delay is known: room for
// an onset found a little late and for the path's sub-sample spread.
constexpr double kHeadroomSeconds = 0.004;
// The learning step of the linear filter: keltra_fdaf's echo setting.
constexpr float kStep = 0.5f;
// The delay search reaches this far past max_delay: the room's own delay
// before its direct path.
constexpr double kSearchMarginSeconds = 0.02;
// How far the drift may slide the alignment past max_delay before the far
// end's history runs out (the delay estimator then finds a jump).
constexpr double kSlideSeconds = 0.05;
// A drift below this is left to the filter (which follows a slide of a
// sample in minutes) rather than paid for with the resampler.
constexpr double kLeastPpm = 2.0;
// The fewest taps the filter keeps before the onset.
constexpr double kLeastHeadroom = 8.0;
// The ERLE estimate's window.
constexpr double kErleSeconds = 2.0;

float finite_or_zero(float v) noexcept { return std::isfinite(v) ? v : 0.0f; }

}  // namespace

std::size_t aec_engine::block_for(std::size_t rate) noexcept {
  std::size_t b = 1;
  while (b * 64 < rate) b *= 2;
  return b;
}

aec_engine::aec_engine(std::size_t rate, std::size_t tail, std::size_t max_delay,
                       unsigned flags) noexcept
    : rate_(rate),
      tail_(tail),
      max_delay_(max_delay),
      block_(block_for(rate)),
      flags_(flags),
      high_pass_(static_cast<double>(rate)),
      erle_(kErleSeconds * static_cast<double>(rate) / static_cast<double>(block_for(rate))),
      drift_(static_cast<double>(rate)) {
  if (max_delay_ > 0) headroom_ = static_cast<std::size_t>(std::lround(kHeadroomSeconds * static_cast<double>(rate)));
  taps_ = tail_ + headroom_;
}

aec_engine::~aec_engine() = default;

std::unique_ptr<aec_engine> aec_engine::create(std::size_t rate, std::size_t tail,
                                               std::size_t max_delay, unsigned flags) noexcept {
  const std::size_t block = block_for(rate);
  const double bytes = 4.0 * (static_cast<double>(max_delay) + 8.0 * static_cast<double>(block)) +
                       24.0 * (static_cast<double>(tail) + 2.0 * static_cast<double>(block));
  if (!memory_could_exist(bytes)) return nullptr;
  std::unique_ptr<aec_engine> a(new (std::nothrow) aec_engine(rate, tail, max_delay, flags));
  if (!a || !a->allocate()) return nullptr;
  return a;
}

bool aec_engine::allocate() noexcept {
  fdaf_.reset(keltra_fdaf_create(static_cast<sample_count>(taps_),
                                 static_cast<sample_count>(block_), kStep));
  if (!fdaf_) return false;
  delay_ = aec::delay_estimator::create(
      rate_, max_delay_ + static_cast<std::size_t>(kSearchMarginSeconds * static_cast<double>(rate_)));
  if (!delay_) return false;
  if ((flags_ & KELTRA_AEC_SUPPRESS) != 0) {
    suppressor_ = aec::residual_echo_suppressor::create(block_, static_cast<double>(rate_));
    if (!suppressor_) return false;
  }
  if (!resampler_.allocate()) return false;

  // Room for the resampler's taps and for the drift's slide past max_delay.
  const std::size_t slide_room = static_cast<std::size_t>(kSlideSeconds * static_cast<double>(rate_));
  ring_ = 1;
  while (ring_ < max_delay_ + 4 * block_ + 2 * aec::fractional_resampler::kTaps + slide_room) ring_ *= 2;
  return far_ring_.allocate(ring_) && far_in_.allocate(block_) && near_in_.allocate(block_) &&
         pending_.allocate(block_) && x_.allocate(block_) && y_.allocate(block_) &&
         e_.allocate(block_) && taps_buf_.allocate(taps_);
}

std::size_t aec_engine::latency() const noexcept { return suppressor_ ? 2 * block_ : block_; }

double aec_engine::delay() const noexcept { return delay_->delay(); }

std::size_t aec_engine::path_length() const noexcept {
  if (max_delay_ == 0) return taps_;
  return max_delay_ + taps_ + static_cast<std::size_t>(kSlideSeconds * static_cast<double>(rate_));
}

void aec_engine::path(float *out) noexcept {
  const std::size_t n = path_length();
  std::fill(out, out + n, 0.0f);
  float *w = taps_buf_.data();
  keltra_fdaf_coefficients(w, fdaf_.get());
  // The alignment as the filter sees it now: with the drift's slide.
  const double at = std::max(0.0, std::round(static_cast<double>(align_) + slide_));
  const std::size_t first = std::min(n, static_cast<std::size_t>(at));
  const std::size_t count = std::min(taps_, n - first);
  std::copy(w, w + count, out + first);
}

double aec_engine::drift() const noexcept { return drift_.ppm(); }

void aec_engine::reset() noexcept {
  keltra_fdaf_reset(fdaf_.get());
  high_pass_.reset();
  erle_.reset();
  delay_->reset();
  jumps_seen_ = updates_seen_ = 0;
  drift_.reset();
  slide_ = 0.0;
  if (suppressor_) suppressor_->reset();
  far_ring_.zero();
  written_ = 0;
  align_ = 0;
  far_in_.zero();
  near_in_.zero();
  pending_.zero();
  fill_ = 0;
}

void aec_engine::process(const float *far, const float *near, float *out,
                         std::size_t count) noexcept {
  std::size_t i = 0;
  while (i < count) {
    const std::size_t n = std::min(count - i, block_ - fill_);
    for (std::size_t k = 0; k < n; ++k) {
      // Read both inputs before the output is written: out may be either.
      const float f = finite_or_zero(far[i + k]);
      const float d = finite_or_zero(near[i + k]);
      far_in_[fill_ + k] = f;
      near_in_[fill_ + k] = d;
      out[i + k] = pending_[fill_ + k];
    }
    fill_ += n;
    i += n;
    if (fill_ == block_) {
      process_block();
      fill_ = 0;
    }
  }
}

void aec_engine::push_far(const float *x) noexcept {
  for (std::size_t k = 0; k < block_; ++k) far_ring_[(written_ + k) & (ring_ - 1)] = x[k];
  written_ += block_;
}

void aec_engine::read_far(std::size_t lag, float *x) const noexcept {
  const std::uint64_t first = written_ - block_;  // the newest block's first sample
  for (std::size_t k = 0; k < block_; ++k) {
    const std::uint64_t t = first + k;
    x[k] = t >= lag ? far_ring_[(t - lag) & (ring_ - 1)] : 0.0f;
  }
}

void aec_engine::realign(std::size_t target) noexcept {
  const auto current = static_cast<std::ptrdiff_t>(std::llround(static_cast<double>(align_) + slide_));
  slide_ = 0.0;
  align_ = target;
  if (static_cast<std::ptrdiff_t>(target) == current) return;
  // A far end aligned `shift` samples later puts the echo path `shift` taps
  // earlier in the filter.
  const auto shift = static_cast<std::ptrdiff_t>(target) - current;
  float *w = taps_buf_.data();
  keltra_fdaf_coefficients(w, fdaf_.get());
  double total = 0.0, kept = 0.0;
  for (std::size_t k = 0; k < taps_; ++k) {
    total += static_cast<double>(w[k]) * w[k];
    const auto from = static_cast<std::ptrdiff_t>(k) + shift;
    if (from >= 0 && from < static_cast<std::ptrdiff_t>(taps_))
      kept += static_cast<double>(w[from]) * w[from];
  }
  // A filter that keeps most of its path goes on from the shifted taps;
  // otherwise it starts over (and grows from its first partitions, which
  // learns faster than a whole filter of zeros).
  if (!(total > 0.0) || kept < 0.5 * total) {
    keltra_fdaf_reset(fdaf_.get());
    return;
  }
  if (shift > 0) {
    for (std::size_t k = 0; k < taps_; ++k) {
      const std::size_t from = k + static_cast<std::size_t>(shift);
      w[k] = from < taps_ ? w[from] : 0.0f;
    }
  } else {
    for (std::size_t k = taps_; k-- > 0;)
      w[k] = k >= static_cast<std::size_t>(-shift) ? w[k - static_cast<std::size_t>(-shift)] : 0.0f;
  }
  // The filter's input history is the old alignment's: cleared, so that
  // the shifted taps only ever meet far-end samples aligned as they are.
  keltra_fdaf_reset(fdaf_.get());
  keltra_fdaf_set_coefficients(fdaf_.get(), w);
}

// The resampler reads kHalf samples either side: an alignment shorter than
// that leaves the drift to the filter, as does a drift too small to pay for.
bool aec_engine::resampling() const noexcept {
  return max_delay_ > 0 && std::fabs(drift_.ppm()) >= kLeastPpm &&
         align_ >= aec::fractional_resampler::kHalf;
}

void aec_engine::align_far() noexcept {
  const double ppm = drift_.ppm();
  if (!resampling()) {
    read_far(align_, x_.data());
    return;
  }
  // The microphone's clock runs fast by ppm: the echo's delay grows by
  // ppm 1e-6 samples a sample, and the far end is read that much later.
  const double step = 1e-6 * ppm;
  const auto low = static_cast<double>(aec::fractional_resampler::kHalf);
  const auto high = static_cast<double>(ring_ - 2 * block_ - aec::fractional_resampler::kTaps);
  const double lag = std::clamp(static_cast<double>(align_) + slide_, low, high);
  resampler_.read(far_ring_.data(), ring_ - 1, written_ - block_, lag, step, x_.data(), block_);
  slide_ = std::clamp(slide_ + step * static_cast<double>(block_), low - static_cast<double>(align_),
                      high - static_cast<double>(align_));
}

void aec_engine::process_block() noexcept {
  float *d = near_in_.data();
  high_pass_.process(d, d, block_);
  push_far(far_in_.data());
  delay_->process(far_in_.data(), d, block_);
  if (delay_->jumps() != jumps_seen_) {
    // A new delay: a new alignment, and a new track for the drift.
    jumps_seen_ = delay_->jumps();
    updates_seen_ = delay_->updates();
    drift_.restart();
    if (max_delay_ > 0) {
      // The onset less the headroom; but at least the resampler's half
      // length where the onset leaves a few taps before it, so that a
      // drift can be followed.
      const double onset = std::floor(delay_->delay() + 0.5);
      double target = std::max(0.0, onset - static_cast<double>(headroom_));
      const auto half = static_cast<double>(aec::fractional_resampler::kHalf);
      if (target < half && onset >= half + kLeastHeadroom) target = half;
      realign(std::min(max_delay_, static_cast<std::size_t>(target)));
    }
  } else if (delay_->updates() != updates_seen_) {
    updates_seen_ = delay_->updates();
    drift_.add(static_cast<double>(delay_->measured_at()), delay_->loudest());
  }
  align_far();
  keltra_fdaf_process(x_.data(), d, y_.data(), static_cast<sample_count>(block_), fdaf_.get());
  for (std::size_t k = 0; k < block_; ++k) e_[k] = d[k] - y_[k];
  erle_.update(d, e_.data(), y_.data(), block_);
  if (suppressor_) {
    suppressor_->process(e_.data(), y_.data(), pending_.data());
  } else {
    // Never louder than the microphone: a filter still learning (or misled)
    // can make an error louder than the echo it was to remove; such a block
    // goes out scaled to the microphone's energy.
    double pd = 0.0, pe = 0.0;
    for (std::size_t k = 0; k < block_; ++k) {
      pd += static_cast<double>(d[k]) * d[k];
      pe += static_cast<double>(e_[k]) * e_[k];
    }
    const float g = pe > pd ? static_cast<float>(std::sqrt(pd / pe)) : 1.0f;
    for (std::size_t k = 0; k < block_; ++k) pending_[k] = g * e_[k];
  }
}

}  // namespace keltra
