// Residual echo suppression: what the linear filter leaves of the echo,
// removed by per-bin gains in a short-time spectrum, with comfort noise in
// place of what the gains take away.
#pragma once

#include "aec/comfort_noise.h"
#include "common/aligned.h"
#include "fft/fft.h"

#include <cstddef>
#include <memory>

namespace keltra::aec {

// Frames of 2 B samples every B (square-root Hann windows for analysis and
// synthesis, which overlap-add to one), so the output lags the input by one
// more block. Per frame and bin m, with E the error's spectrum and Y the
// echo estimate's:
//
//   L[m]  = max(leak[m] |Y[m]|^2, kTailDecay L_prev[m])
//   R[m]  = max(L[m], c^4 |E[m]|^2)                      residual echo
//   c     = min(1, |Y[m]|^2 / |D[m]|^2), D = E + Y the microphone's spectrum;
//           1 in a frame with sum |D|^2 <= kEchoOnly sum |Y|^2 (echo alone)
//   I[m]  = kOver R[m]                                   interference
//   S[m]  = kDirected |G_prev E_prev[m]|^2 + (1 - kDirected) max(|E[m]|^2 - I[m], 0)
//   G[m]  = max(kFloor, S / (S + I)) (1 where both are 0), smoothed over
//           neighbouring bins where that lowers it, and at most |D| / |E|
//   out   = G E + comfort noise of power (1 - G^2) noise[m]
//
// S is the near end's power, decision-directed (Ephraim and Malah): the
// previous frame's output and what this frame holds beyond the echo. c is
// the echo's share of the microphone in the frame (to the fourth power, so
// that only bins the echo dominates count, not those a near-end talker
// shares with it): near one where the
// microphone holds echo alone, so that what the filter leaves there (an
// echo not learnt yet, a transient the smoothed leak misses) is suppressed
// whole; small under a near-end talker, who is left alone. The last bound
// keeps every bin at most as loud as the microphone's.
// leak[m], the share of |Y[m]|^2 the filter misses, is the ratio of the
// error's power beyond the near-end noise to the echo estimate's, each
// smoothed over the frames with echo and no near-end talker and summed over
// the bins m - kLeakBins .. m + kLeakBins, held to kLeakLow .. 1. (A
// regression of the power changes, which near-end noise leaves unbiased,
// comes out well below the residual when the residual is the room's tail,
// which lags the estimate.) Near-end speech makes gamma large and the gain
// near one; echo alone makes it small.
class residual_echo_suppressor {
 public:
  // Residual echo is over-estimated by this factor: a little too much
  // suppression in echo-only bins costs less than an echo heard.
  static constexpr double kOver = 3.0;
  // The decision-directed weight of the previous frame (Ephraim and Malah):
  // smooth gains without musical noise, quick enough for speech onsets.
  static constexpr double kDirected = 0.9;
  // The lowest gain: -40 dB, with comfort noise filling in below.
  static constexpr double kFloor = 0.01;
  // The residual echo's decay per frame where the echo estimate falls
  // faster (the room's tail past what the filter holds): -3 dB a frame.
  static constexpr double kTailDecay = 0.5;
  // A frame whose microphone's power is at most this many times the echo
  // estimate's holds echo alone: a talker 6 dB below the echo already adds
  // more (a filter 10 dB into its echo is within 0.5 dB of it).
  static constexpr double kEchoOnly = 1.25;
  // A bin whose expected residual echo exceeds this share of its error
  // holds echo: the noise estimate leaves it alone.
  static constexpr double kNoiseShare = 0.1;
  // The floor of the leak: a filter never removes more than about 33 dB.
  static constexpr double kLeakLow = 5e-4;
  // The smoothing of the powers the leak is taken from, per frame: about
  // half a second at 16 kHz.
  static constexpr double kLeakSmoothing = 0.03;
  // Frames whose error exceeds the residual echo and noise expected by this
  // factor hold a near-end talker and teach the leak nothing...
  static constexpr double kTalkGate = 4.0;
  // ... unless they go on this long: a talker pauses within a few seconds,
  // an echo path that changed does not.
  static constexpr double kHoldSeconds = 3.0;
  // Each bin's leak is the regression over this many bins either side: the
  // filter leaves more echo in some bands than in others.
  static constexpr std::size_t kLeakBins = 2;

  // Blocks of `block` samples (even), at `rate` Hz; nullptr without memory.
  static std::unique_ptr<residual_echo_suppressor> create(std::size_t block, double rate) noexcept;

  // One block of the error e and of the echo estimate y (block samples
  // each); writes the block before it, suppressed, to out (zeros for the
  // first block after create or reset, which comes before any input).
  void process(const float *e, const float *y, float *out) noexcept;

  double leak() const noexcept { return leak_; }
  void reset() noexcept;

 private:
  residual_echo_suppressor() = default;
  void analyse(const float *previous, const float *current, complex_float *spectrum) noexcept;
  void estimate_leak() noexcept;
  void compute_gains() noexcept;

  std::size_t block_ = 0, size_ = 0, bins_ = 0;
  std::unique_ptr<real_fft> fft_;
  aligned_array<float> window_, e_prev_, y_prev_, frame_, ola_;
  aligned_array<complex_float> espec_, yspec_;
  aligned_array<float> pe_, py_, pd_, gain_, fill_;
  aligned_array<unsigned char> echo_;  // bins whose error holds echo
  aligned_array<double> mean_e_, mean_y_, residual_, clean_, bin_leak_;
  double leak_ = 1.0, y_peak_ = 0.0;
  std::size_t held_ = 0, hold_frames_ = 0;
  bool started_ = false;  // a block has been processed since reset
  comfort_noise noise_;
};

}  // namespace keltra::aec
