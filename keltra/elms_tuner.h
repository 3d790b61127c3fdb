// How many members of the exact LMS engine's team run a job. Each all-gather
// waits for the slowest member, so a member whose core is busy with another
// process holds the whole team back; fewer members, each sweeping several
// slices, can then be faster, down to one. The results do not depend on the
// choice, only the time does, so the tuner simply measures.
//
// It runs jobs with its chosen count ("home"), and every kExploreEvery judged
// jobs runs one with the next count up or down (halving or doubling,
// alternately), moving home there when that job was clearly faster per
// sample. A count starts at the usable cores; on a machine to itself the
// exploring costs a few percent, on a crowded one it finds the count that
// makes a call no slower than one thread would.
#pragma once

#include <algorithm>

namespace keltra {
namespace elms {

class team_tuner {
 public:
  // Jobs of fewer samples are too short to judge.
  static constexpr long kJudgeFrom = 256;

  // The members for the next job of `samples` samples, at most `usable`.
  int choose(int usable, long samples) {
    if (usable != usable_) restart(usable);
    trying_ = home_;
    if (samples >= kJudgeFrom && --countdown_ <= 0) {
      countdown_ = kExploreEvery;
      up_ = !up_;
      const int other = up_ ? std::min(usable_, 2 * home_) : std::max(1, home_ / 2);
      if (other != home_) trying_ = other;
    }
    return trying_;
  }

  // What the job chosen last took.
  void record(long samples, double seconds) {
    if (samples < kJudgeFrom) return;
    const double per_sample = seconds / static_cast<double>(samples);
    if (trying_ == home_) {
      home_time_ = per_sample;
    } else if (home_time_ > 0.0 && per_sample < kClearlyFaster * home_time_) {
      home_ = trying_;
      home_time_ = per_sample;
    }
  }

 private:
  static constexpr int kExploreEvery = 32;
  static constexpr int kFirstExplore = 4;  // a crowded machine shows at once
  static constexpr double kClearlyFaster = 0.9;

  void restart(int usable) {
    usable_ = usable;
    home_ = usable;
    home_time_ = 0.0;
    countdown_ = kFirstExplore;
  }

  int usable_ = 0;
  int home_ = 1;
  int trying_ = 1;
  double home_time_ = 0.0;  // seconds per sample of the last judged home job
  int countdown_ = kFirstExplore;
  bool up_ = true;  // flipped before each exploration, so the first goes down
};

}  // namespace elms
}  // namespace keltra
