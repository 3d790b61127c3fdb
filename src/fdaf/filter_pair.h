// Which filter makes the output (after the foreground / background pair of
// Speex's MDF canceller, J.-M. Valin): the background learns every block;
// the foreground, whose output is sent, only takes the background's taps
// when the background's error has been measurably smaller than its own (by
// more than the difference of their outputs explains by chance) and
// smaller than the microphone's signal, so that a wrong update never
// reaches the output. When the background's error grows far louder than
// the foreground's (it has been pulled off), it takes the foreground's taps
// back. And when the foreground's own error grows louder than the
// microphone's signal, it is cleared: the output is then the microphone's
// signal itself until the background has done better; that test sums the
// last kFastWindow samples' energies (or twice the filter's length, if
// shorter), so that a loud past of d cannot hide an output louder than a
// quiet present. The other block energies are smoothed over about kWindow
// samples, or twice the filter's length if that is shorter; a background
// lately louder than d is not taken. A background that had converged and
// whose error has since been louder than d over kChangeWindow samples (a
// changed echo path, or a filter pulled off) is reported
// (restart_background; the engine leaves it to its own path-change
// detector). A background ten times louder than d over that window while
// the foreground is cleared has run away, with no taps to go back to:
// restart_runaway, from zero taps.
#pragma once

#include <array>
#include <cstddef>

namespace keltra::fdaf {

class filter_pair {
 public:
  enum class action {
    keep,                // nothing changes
    take_background,     // foreground := background
    restore_background,  // background := foreground
    clear_foreground,    // foreground := zero taps: its error was louder than d
    restart_background,  // background := zero taps, its misalignment unknown
    restart_runaway,     // background := zero taps: it ran away (ten times d)
  };

  // For a filter of `taps` taps learning in blocks of `block` samples.
  explicit filter_pair(std::size_t taps = 1, std::size_t block = 1) noexcept;
  void reset() noexcept;
  // The background has restarted on a changed echo path and learnt the
  // recent blocks again: the foreground (cleared) may take it at once.
  void restarted() noexcept;

  // A block's energies (finite): of the background's and the foreground's
  // errors, of d and of the difference between the two outputs.
  struct energies {
    double background = 0.0, foreground = 0.0, desired = 0.0, difference = 0.0;
  };
  // fg_silent: the foreground has zero taps (its error is d).
  action decide(const energies &e, bool fg_silent) noexcept;

 private:
  void smooth(const energies &e) noexcept;
  // The foreground's error and d summed over the recent blocks.
  void remember(const energies &e) noexcept;
  bool foreground_louder() const noexcept;

  static constexpr std::size_t kRecent = 16;  // blocks of the sums, at most
  std::array<double, kRecent> recent_foreground_{}, recent_desired_{};
  std::size_t recent_blocks_ = 1, recent_next_ = 0;

  double rate_ = 1.0, fast_rate_ = 1.0, slow_rate_ = 1.0;  // smoothing per block
  double background_ = 0.0, foreground_ = 0.0, desired_ = 0.0, difference_ = 0.0;
  double fast_background_ = 0.0, fast_desired_ = 0.0;
  double block_ = 1.0;          // samples per block
  double slow_window_ = 1.0;    // samples of the slow smoothing
  double seen_ = 0.0;           // samples since the start
  double quiet_ = 0.0;          // samples since the background was last louder than d
  double quiet_needed_ = 0.0;   // samples it must stay below d before it is taken
  double slow_background_ = 0.0, slow_foreground_ = 0.0, slow_desired_ = 0.0;
  bool started_ = false;
  bool converged_ = false;  // the background has cancelled 10 dB since it started
};

}  // namespace keltra::fdaf
