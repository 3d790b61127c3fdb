// How many members of the exact LMS engine's team run a job. Each all-gather
// waits for the slowest member, so a member whose core is busy with another
// process holds the whole team back, and for small calls (a sample or a few
// per call) waking the team can cost more than it saves; fewer members, each
// sweeping several slices, are then faster, down to one. The results do not
// depend on the choice, only the time does, so the tuner simply measures.
//
// It times jobs in windows of at least kWindow samples (one job or many
// small ones) run with the same count. Most windows run with its chosen
// count ("home"); every kExploreEvery windows one runs with the next count
// down or up (halving or doubling, alternately), and home moves there when
// that window was clearly faster per sample than the best of the last few
// home windows; a move is soon followed by a try one step further the same
// way. Home starts at the usable cores; on a machine to itself the exploring
// costs a few percent.
#pragma once

#include <algorithm>
#include <limits>

namespace keltra {
namespace elms {

class team_tuner {
 public:
  static constexpr long kWindow = 256;

  // The members for the next job, at most `usable`.
  int choose(int usable) {
    if (usable != usable_) restart(usable);
    if (window_samples_ == 0) {
      trying_ = home_;
      if (--countdown_ <= 0) {
        countdown_ = kExploreEvery;
        up_ = !up_;
        trying_ = up_ ? std::min(usable_, 2 * home_) : std::max(1, home_ / 2);
      }
    }
    return trying_;
  }

  // What the job chosen last took.
  void record(long samples, double seconds) {
    window_samples_ += samples;
    window_seconds_ += seconds;
    if (window_samples_ < kWindow) return;
    const double per_sample = window_seconds_ / static_cast<double>(window_samples_);
    window_samples_ = 0;
    window_seconds_ = 0.0;
    if (trying_ == home_) {
      recent_[next_recent_] = per_sample;
      next_recent_ = (next_recent_ + 1) % kRecent;
    } else if (per_sample < kClearlyFaster * home_time()) {
      home_ = trying_;
      forget_recent();
      recent_[0] = per_sample;
      // A step that paid is soon followed by another the same way.
      countdown_ = kFirstExplore;
      up_ = !up_;
    }
  }

 private:
  static constexpr int kExploreEvery = 32;
  static constexpr int kFirstExplore = 4;  // a crowded machine shows at once
  static constexpr double kClearlyFaster = 0.9;

  // The best of the last home windows: one window slowed by something else
  // must not make a worse count look better. Unknown (infinite) at first.
  double home_time() const {
    double best = recent_[0];
    for (double t : recent_) best = std::min(best, t);
    return best;
  }

  void forget_recent() {
    for (double &t : recent_) t = std::numeric_limits<double>::infinity();
    next_recent_ = 0;
  }

  void restart(int usable) {
    usable_ = usable;
    home_ = usable;
    trying_ = usable;
    forget_recent();
    window_samples_ = 0;
    window_seconds_ = 0.0;
    countdown_ = kFirstExplore;
  }

  int usable_ = 0;
  int home_ = 1;
  int trying_ = 1;
  static constexpr int kRecent = 3;
  double recent_[kRecent] = {std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::infinity()};
  int next_recent_ = 0;  // seconds per sample of the last home windows, a ring
  long window_samples_ = 0;
  double window_seconds_ = 0.0;
  int countdown_ = kFirstExplore;
  bool up_ = true;  // flipped before each exploration, so the first goes down
};

}  // namespace elms
}  // namespace keltra
