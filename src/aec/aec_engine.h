// The echo canceller behind keltra_aec (what it computes is described in
// keltra/aec.h): a short pipeline of the parts in this folder around the
// frequency-domain adaptive filter, which it drives through keltra/fdaf.h.
#pragma once

#include "aec/delay_estimator.h"
#include "aec/drift_estimator.h"
#include "aec/erle_estimator.h"
#include "aec/fractional_resampler.h"
#include "aec/high_pass.h"
#include "aec/residual_echo_suppressor.h"
#include "common/aligned.h"

#include <keltra/fdaf.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace keltra {

class aec_engine {
 public:
  // nullptr when memory is not there (at once when it could never be).
  // 8000 <= rate <= 96000, tail >= 1, max_delay >= 0.
  static std::unique_ptr<aec_engine> create(std::size_t rate, std::size_t tail,
                                            std::size_t max_delay, unsigned flags) noexcept;
  ~aec_engine();

  // The block the engine works in at this rate: the power of two at or
  // above rate / 64 (about 16 ms).
  static std::size_t block_for(std::size_t rate) noexcept;

  // Any count; out may be far or near.
  void process(const float *far, const float *near, float *out, std::size_t count) noexcept;

  std::size_t latency() const noexcept;
  double delay() const noexcept;
  double drift() const noexcept;
  double erle() const noexcept { return erle_.erle_db(); }
  // The echo path from the far end to the microphone (keltra/aec.h):
  // path_length() samples, the filter's taps at the current alignment.
  std::size_t path_length() const noexcept;
  void path(float *out) noexcept;
  void reset() noexcept;

 private:
  struct fdaf_deleter {
    void operator()(keltra_fdaf *f) const noexcept { keltra_fdaf_destroy(f); }
  };

  aec_engine(std::size_t rate, std::size_t tail, std::size_t max_delay, unsigned flags) noexcept;
  bool allocate() noexcept;
  void process_block() noexcept;
  // far_ring_ holds the far end's last ring_ samples; written_ counts them all.
  void push_far(const float *x) noexcept;
  // Moves the far end's alignment to `target`, shifting the filter's taps
  // with it (or restarting it when the shift would drop most of them).
  void realign(std::size_t target) noexcept;
  // The far end `lag` samples before each sample of the newest block.
  void read_far(std::size_t lag, float *x) const noexcept;
  // The far end aligned for the filter: delayed by the alignment and, once
  // a drift is known, resampled by it.
  void align_far() noexcept;
  bool resampling() const noexcept;


  std::size_t rate_, tail_, max_delay_, block_;
  unsigned flags_;
  std::size_t headroom_ = 0;  // taps the filter keeps before the delay found
  std::size_t taps_ = 0;

  std::unique_ptr<keltra_fdaf, fdaf_deleter> fdaf_;
  aec::high_pass high_pass_;
  aec::erle_estimator erle_;
  std::unique_ptr<aec::delay_estimator> delay_;
  std::unique_ptr<aec::residual_echo_suppressor> suppressor_;  // with KELTRA_AEC_SUPPRESS
  std::uint64_t jumps_seen_ = 0, updates_seen_ = 0;
  aec::drift_estimator drift_;  // from the delay estimator's track
  aec::fractional_resampler resampler_;
  double slide_ = 0.0;  // the drift's slide of the alignment since it was set, samples
  aligned_array<float> taps_buf_;

  aligned_array<float> far_ring_;
  std::size_t ring_ = 0;
  std::uint64_t written_ = 0;
  std::size_t align_ = 0;  // the far end's lag the filter sees

  // Streaming: samples gathered into whole blocks, outputs one block behind.
  aligned_array<float> far_in_, near_in_, pending_;
  aligned_array<float> x_, y_, e_;
  std::size_t fill_ = 0;
};

}  // namespace keltra
