// Which filter makes the output (see filter_pair.h).
#include "fdaf/filter_pair.h"

#include <algorithm>

namespace keltra::fdaf {

namespace {

// The smoothing of the block energies, in samples: a few words' worth of
// syllables at 16 kHz, short enough to catch a diverging filter within
// a fraction of a second.
constexpr double kWindow = 4096.0;
// The background takes over when the square of its gain over the
// foreground exceeds kSignificance times the foreground's error energy
// times the energy of the difference between their outputs (Speex's test:
// a gain that the filters' difference explains, not chance);
constexpr double kSignificance = 1.0;
// or when its error is at most kBetter of the foreground's, or when the
// two differ by less than kClose of the foreground's error (a filter that
// settles moves little a block, and the foreground follows it closely).
constexpr double kBetter = 0.9;
constexpr double kClose = 0.05;
// or when its error over kChangeWindow samples is at most kSlowBetter of
// the foreground's: a gain too small for one window shows over many.
constexpr double kSlowBetter = 0.97;
// and it is taken back to the foreground when its loss squared exceeds
// kWorse times the same product.
constexpr double kWorse = 4.0;
// The foreground is cleared when its error, summed over kFastWindow
// samples, is this many times d's (about 1 dB): a filter that adds more
// echo than it removes, caught within a fraction of a 0.5 s window.
constexpr double kLouder = 1.25;
constexpr double kFastWindow = 1024.0;
// The background is taken only once its error, smoothed as the
// foreground's is for kLouder, has stayed below that bound for kQuietWindow
// samples (or twice the filter's length, if shorter).
constexpr double kQuietWindow = 8192.0;
// The background is restarted when its error, smoothed over kChangeWindow
// samples, is kChanged times d's: a filter adding as much echo as it
// removes, for longer than the decay after a word lasts.
constexpr double kChangeWindow = 16384.0;
constexpr double kChanged = 2.0;
// Only a background that has once cancelled this share of d (10 dB) since
// it started counts as changed: one still learning a long room can add
// more than it removes after a word.
constexpr double kConverged = 0.1;
// Whether or not it had converged, a background whose error is this many
// times d's over kChangeWindow samples (10 dB louder) while the output is
// d itself has run away: no room still being learnt adds that much for
// that long.
constexpr double kDiverged = 10.0;

}  // namespace

filter_pair::filter_pair(std::size_t taps, std::size_t block) noexcept {
  const double b = static_cast<double>(block), n = static_cast<double>(taps);
  rate_ = std::min(1.0, b / std::min(kWindow, 2.0 * n));
  fast_rate_ = std::min(1.0, b / std::min(kFastWindow, 2.0 * n));
  slow_window_ = std::min(kChangeWindow, 8.0 * n);
  slow_rate_ = std::min(1.0, b / slow_window_);
  block_ = b;
  recent_blocks_ = std::clamp<std::size_t>(
      static_cast<std::size_t>(std::min(kFastWindow, 2.0 * n) / b + 0.5), 1, kRecent);
  quiet_needed_ = std::min(kQuietWindow, 2.0 * n);
}

void filter_pair::reset() noexcept {
  filter_pair fresh;
  fresh.rate_ = rate_;
  fresh.fast_rate_ = fast_rate_;
  fresh.slow_rate_ = slow_rate_;
  fresh.slow_window_ = slow_window_;
  fresh.block_ = block_;
  fresh.recent_blocks_ = recent_blocks_;
  fresh.quiet_needed_ = quiet_needed_;
  *this = fresh;
}

void filter_pair::restarted() noexcept {
  reset();
  quiet_ = quiet_needed_;
}

void filter_pair::smooth(const energies &e) noexcept {
  const auto follow = [](double &avg, double v, double rate) { avg += rate * (v - avg); };
  if (!started_) {
    background_ = slow_background_ = e.background;
    foreground_ = slow_foreground_ = e.foreground;
    fast_background_ = e.background;
    desired_ = fast_desired_ = slow_desired_ = e.desired;
    difference_ = e.difference;
    started_ = true;
    return;
  }
  follow(background_, e.background, rate_);
  follow(foreground_, e.foreground, rate_);
  follow(desired_, e.desired, rate_);
  follow(difference_, e.difference, rate_);
  follow(fast_background_, e.background, fast_rate_);
  follow(fast_desired_, e.desired, fast_rate_);
  follow(slow_background_, e.background, slow_rate_);
  follow(slow_foreground_, e.foreground, slow_rate_);
  follow(slow_desired_, e.desired, slow_rate_);
}

void filter_pair::remember(const energies &e) noexcept {
  recent_foreground_[recent_next_] = e.foreground;
  recent_desired_[recent_next_] = e.desired;
  recent_next_ = (recent_next_ + 1) % recent_blocks_;
}

bool filter_pair::foreground_louder() const noexcept {
  double foreground = 0.0, desired = 0.0;
  for (std::size_t k = 0; k < recent_blocks_; ++k) {
    foreground += recent_foreground_[k];
    desired += recent_desired_[k];
  }
  return foreground > kLouder * desired;
}

filter_pair::action filter_pair::decide(const energies &e, bool fg_silent) noexcept {
  smooth(e);
  remember(e);
  converged_ = converged_ || slow_background_ < kConverged * slow_desired_;
  // With a foreground to go back to, a runaway is restored instead; and
  // the slow window must have filled first.
  seen_ += block_;
  const bool runaway =
      fg_silent && seen_ >= slow_window_ && slow_background_ > kDiverged * slow_desired_;
  if (runaway || (converged_ && slow_background_ > kChanged * slow_desired_)) {
    converged_ = false;
    slow_background_ = slow_desired_;
    background_ = desired_;
    return runaway ? action::restart_runaway : action::restart_background;
  }
  if (!fg_silent && foreground_louder()) {
    recent_foreground_ = recent_desired_;
    foreground_ = desired_;
    slow_foreground_ = slow_desired_;
    return action::clear_foreground;
  }
  // The background's gain over the foreground against the difference of
  // their outputs: a filter pulled off by a near-end talker can lower its
  // error by fitting the talker, but only by moving its output far.
  const double gain = foreground_ - background_;
  const bool better = gain * gain > kSignificance * foreground_ * difference_ ||
                      background_ < kBetter * foreground_ || difference_ < kClose * foreground_ ||
                      slow_background_ < kSlowBetter * slow_foreground_;
  // Nor is a background taken that has lately been louder than d anywhere
  // (after a word, say): the foreground would be cleared again soon after.
  quiet_ = fast_background_ > kLouder * fast_desired_ ? 0.0 : quiet_ + block_;
  if (gain > 0.0 && better && background_ < desired_ && e.background <= e.foreground &&
      quiet_ >= quiet_needed_) {
    foreground_ = background_;
    slow_foreground_ = slow_background_;
    return action::take_background;
  }
  if (!fg_silent && -gain > 0.0 && gain * gain > kWorse * foreground_ * difference_) {
    background_ = foreground_;
    return action::restore_background;
  }
  return action::keep;
}

}  // namespace keltra::fdaf
