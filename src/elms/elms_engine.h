// The exact LMS engine behind keltra_elms: the input history, the slices of
// the weights, and how a call is cut into jobs for the team (the recurrence
// it runs is described in keltra/elms.h).
#pragma once

#include "common/aligned.h"
#include "elms/elms_correction.h"
#include "elms/elms_kernel.h"
#include "elms/elms_team.h"
#include "elms/elms_tuner.h"

#include <keltra/keltra.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <memory>

namespace keltra {

namespace elms {

// One member's share. The partial sums are what the others read after each
// all-gather; everything after them is touched by the member alone, and it
// all starts on cache lines of its own.
struct alignas(64) member_lane {
  float partial[2][kMaxBlock] = {};  // by round parity
  alignas(64) aligned_array<float> weights;  // reverse tap order
  sample_count first = 0;   // slice start, in reverse tap order
  sample_count length = 0;  // slice length
  autocorrelation ac;       // identical in every member
  float steps[kMaxBlock] = {};  // updates not yet in the weights, identical in every member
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

}  // namespace elms

class elms_engine {
 public:
  // threads: the team's size, or 0 for one per usable core (see
  // keltra/elms.h). nullptr with *error ENOMEM or EAGAIN (a worker could
  // not be started), nothing left allocated or running. n >= 1.
  static std::unique_ptr<elms_engine> create(sample_count n, double mu, int threads,
                                             int *error) noexcept;

  // Runs the recurrence over count > 0 samples; y overlaps neither x nor d.
  void process(const float *x, const float *d, float *y, sample_count count) noexcept;

  // The weights with every update so far applied, coef[k] for age k.
  void coefficients(float *coef) const noexcept;

  sample_count taps() const noexcept { return n_; }

  // Zero weights and history; same n, step and team.
  void reset() noexcept;

  // A new step for the samples to come: plain LMS with mu = step, or
  // normalised (see elms::step_rule). step 0 freezes the weights.
  void set_step(double step, bool normalized) noexcept { rule_ = {step, normalized}; }

  // Loads n weights, coef[k] for age k; the updates not yet applied are
  // dropped.
  void set_coefficients(const float *coef) noexcept;

 private:
  elms_engine() = default;

  void clear();
  void step(int member, sample_count at, int count);
  void run_job(int member);
  static void job_entry(void *self, int member);
  sample_count take_finite(sample_count take) noexcept;

  sample_count n_ = 0;
  elms::step_rule rule_;
  const elms::kernel *kernel_ = nullptr;
  int block_ = 0;

  // Inputs oldest first; the last `keep` of them (n + block, enough for the
  // oldest window a sweep or the autocorrelation reaches) survive a slide.
  aligned_array<float> history_;
  sample_count keep_ = 0;
  sample_count end_ = 0;  // index after the newest input
  sample_count since_recompute_ = 0;
  // History index of the newest non-finite input (held there as 0), or -n.
  sample_count nonfinite_at_ = 0;

  int members_ = 1;  // the team, one slice of the weights each
  int active_ = 1;   // members that run this job
  elms::team_tuner tuner_;
  std::unique_ptr<elms::member_lane[]> lanes_;
  elms::job_state job_;
  elms::team crew_;
};

}  // namespace keltra
