// The adaptive filter's parts on their own, fed made-up statistics: the
// choice of which filter makes the output (filter_pair) and the rails of a
// clipping microphone (rails).
#include "fdaf/filter_pair.h"
#include "fdaf/rails.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

namespace {

using keltra::fdaf::filter_pair;
using action = filter_pair::action;

constexpr std::size_t kTaps = 4096, kBlock = 256;

// Feeds `blocks` blocks of the same energies; returns the first action other
// than keep (keep if none) and the block it came in.
struct outcome {
  action first = action::keep;
  std::size_t at = 0;
};

outcome feed(filter_pair &pair, const filter_pair::energies &e, std::size_t blocks, bool fg_silent) {
  for (std::size_t k = 0; k < blocks; ++k) {
    const action a = pair.decide(e, fg_silent);
    if (a != action::keep) return {a, k};
  }
  return {};
}

struct pair_case {
  const char *name;
  filter_pair::energies e;  // background, foreground, desired, difference
  bool fg_silent;
  action expected;
};

void PrintTo(const pair_case &c, std::ostream *os) { *os << c.name; }

class FilterPair : public testing::TestWithParam<pair_case> {};

// From a start where both filters' errors equal d's, a block pattern held
// for a while leads to one action (or none).
TEST_P(FilterPair, SteadyEnergiesLeadToOneAction) {
  const pair_case c = GetParam();
  filter_pair pair(kTaps, kBlock);
  ASSERT_EQ(feed(pair, {1.0, 1.0, 1.0, 0.0}, 4, c.fg_silent).first, action::keep);
  const outcome o = feed(pair, c.e, 200, c.fg_silent);
  EXPECT_EQ(static_cast<int>(o.first), static_cast<int>(c.expected)) << "after " << o.at << " blocks";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FilterPair,
    testing::Values(
        // the background cancels what the foreground does not
        pair_case{"BetterBackgroundIsTaken", {0.1, 1.0, 1.0, 0.8}, false, action::take_background},
        pair_case{"SilentForegroundTakesALearntBackground", {0.1, 1.0, 1.0, 0.9}, true,
                  action::take_background},
        // no gain, or one the filters' difference explains by chance
        pair_case{"WorseBackgroundIsNotTaken", {1.1, 1.0, 2.0, 0.3}, false, action::keep},
        pair_case{"BackgroundNoQuieterThanDIsNotTaken", {1.0, 1.05, 0.98, 0.01}, true, action::keep},
        // a background pulled off (a talker learnt) goes back to the foreground
        pair_case{"DivergedBackgroundIsRestored", {10.0, 1.0, 2.0, 9.0}, false, action::restore_background},
        // nothing to restore from a silent foreground
        pair_case{"NoRestoreFromASilentForeground", {10.0, 2.0, 2.0, 9.0}, true, action::keep},
        // an output louder than the microphone's signal is cleared
        pair_case{"LouderForegroundIsCleared", {2.0, 2.0, 1.0, 0.0}, false, action::clear_foreground}),
    [](const testing::TestParamInfo<pair_case> &c) { return std::string(c.param.name); });

// The output is never louder than d for long: a foreground whose error
// jumps to twice d's (a changed echo path) is cleared within the fast
// window (1024 samples: four blocks of 256 reach its e-folding).
TEST(FilterPairGuard, LouderOutputIsClearedWithinAFewBlocks) {
  filter_pair pair(kTaps, kBlock);
  ASSERT_EQ(feed(pair, {0.01, 0.01, 1.0, 0.0}, 100, false).first, action::keep);
  const outcome o = feed(pair, {2.0, 2.0, 1.0, 0.0}, 100, false);
  EXPECT_EQ(static_cast<int>(o.first), static_cast<int>(action::clear_foreground));
  EXPECT_LE(o.at, 4u);
}

// A loud past of d hides nothing: after d falls by 30 dB (the far end
// pauses) while the foreground's error stays four times the new d (taps
// wrong in the tail), the foreground is cleared within the fast window
// (1024 samples, or the one block when blocks are longer), at every block.
TEST(FilterPairGuard, LouderOutputAfterALoudPastIsClearedWithinTheWindow) {
  for (std::size_t block : {64u, 256u, 2048u}) {
    SCOPED_TRACE(block);
    filter_pair pair(kTaps, block);
    ASSERT_EQ(feed(pair, {1e-3, 1e-3, 1.0, 0.0}, 100, false).first, action::keep);
    const outcome o = feed(pair, {4e-3, 4e-3, 1e-3, 0.0}, 100, false);
    EXPECT_EQ(static_cast<int>(o.first), static_cast<int>(action::clear_foreground));
    EXPECT_LT(o.at, std::max<std::size_t>(1, 1024 / block));
  }
}

// A background that had converged (10 dB below d) and whose error then
// stays three times d's is restarted; one still learning (never 10 dB
// below d) is not, however long its error stays that far above d, unless
// it has run away (thirty times d) while the foreground is cleared.
TEST(FilterPairGuard, OnlyAConvergedOrRunawayBackgroundIsRestarted) {
  struct restart_case {
    const char *name;
    double learnt;  // the background's error over d before
    double after;   // and then
    bool fg_silent;
    bool restarted;
  };
  for (const restart_case &c : {restart_case{"converged, then three times d", 0.05, 3.0, true, true},
                                restart_case{"still learning, then three times d", 0.5, 3.0, true, false},
                                restart_case{"still learning, then thirty times d", 0.5, 30.0, true, true},
                                restart_case{"thirty times d, a foreground to restore", 0.5, 30.0, false, false}}) {
    SCOPED_TRACE(c.name);
    filter_pair pair(kTaps, kBlock);
    feed(pair, {c.learnt, 0.0, 1.0, 0.0}, 300, true);
    bool restarted = false;
    for (std::size_t k = 0; k < 600 && !restarted; ++k) {
      const action a = pair.decide({c.after, 1.0, 1.0, c.after}, c.fg_silent);
      restarted = a == action::restart_background || a == action::restart_runaway;
    }
    EXPECT_EQ(restarted, c.restarted);
  }
}

// A background that settles improves by less than chance each block: the
// foreground still follows it, by the small difference of the two
// filters or by its gain over many blocks.
TEST(FilterPairGuard, SettlingBackgroundIsFollowed) {
  filter_pair pair(kTaps, kBlock);
  ASSERT_EQ(feed(pair, {0.01, 0.01, 1.0, 0.0}, 50, false).first, action::keep);
  std::size_t taken = 0;
  for (std::size_t k = 0; k < 400; ++k)
    taken += pair.decide({0.0096, 0.01, 1.0, 0.003}, false) == action::take_background;
  EXPECT_GE(taken, 1u);
}

// Words with decays between them, the foreground silent (its error is d):
// a background that cancels the words but leaves an error louder than d in
// each decay (a filter pulled off, adding its own output) is never taken;
// the same background quiet in the decays is.
TEST(FilterPairGuard, BackgroundLouderThanDBetweenWordsIsNotTaken) {
  for (double decay_error : {0.3, 0.001}) {
    SCOPED_TRACE("error in the decays " + std::to_string(decay_error));
    filter_pair pair(kTaps, kBlock);
    bool taken = false;
    for (std::size_t k = 0; k < 400 && !taken; ++k) {
      const bool word = k % 20 < 10;
      const double d = word ? 2.0 : 0.02;
      taken = pair.decide({word ? 0.3 : decay_error, d, d, 1.0}, true) == action::take_background;
    }
    EXPECT_EQ(taken, decay_error < 0.02);
  }
}

// ---- rails -----------------------------------------------------------------------

using keltra::fdaf::rails;

// A sine of amplitude 2 clipped at +1 and -1.25 (an asymmetric converter):
// both rails are found, and the samples at them are the clipped ones.
TEST(Rails, ClippedWaveformHasRailsAtItsLimits) {
  rails r;
  std::vector<float> d(512);
  for (std::size_t i = 0; i < d.size(); ++i) {
    const double v = 2.0 * std::sin(0.05 * static_cast<double>(i));
    d[i] = static_cast<float>(std::fmin(1.0, std::fmax(-1.25, v)));
  }
  r.observe(d.data(), d.size());
  EXPECT_EQ(r.high(), 1.0f);
  EXPECT_EQ(r.low(), -1.25f);
  EXPECT_TRUE(r.at(1.0f));
  EXPECT_TRUE(r.at(-1.25f));
  EXPECT_FALSE(r.at(0.99f));
  EXPECT_FALSE(r.at(-1.2f));
}

struct no_rail_case {
  const char *name;
  std::vector<float> d;
};

void PrintTo(const no_rail_case &c, std::ostream *os) { *os << c.name; }

class NoRails : public testing::TestWithParam<no_rail_case> {};

// Signals that repeat their extremes without approaching them, or reach
// them too seldom, have no rails: a constant, levels, one peak, a peak
// reached twice.
TEST_P(NoRails, SignalWithoutClippingHasNone) {
  rails r;
  const no_rail_case &c = GetParam();
  r.observe(c.d.data(), c.d.size());
  EXPECT_FALSE(r.any()) << "high " << r.high() << ", low " << r.low();
  EXPECT_FALSE(r.at(0.0f));
}

std::vector<float> levels() {
  std::vector<float> v(64);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = (i * 7 % 3 == 0) ? 2.0f : -2.0f;
  return v;
}

std::vector<float> peaks(int count) {
  std::vector<float> v(64, 0.0f);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = 0.3f * std::sin(0.7f * static_cast<float>(i));
  for (int k = 0; k < count; ++k) v[10 + 20 * k] = 1.0f;
  return v;
}

INSTANTIATE_TEST_SUITE_P(Signals, NoRails,
                         testing::Values(no_rail_case{"Constant", std::vector<float>(64, 1.0f)},
                                         no_rail_case{"Levels", levels()},
                                         no_rail_case{"OnePeak", peaks(1)},
                                         no_rail_case{"TwoPeaks", peaks(2)}),
                         [](const testing::TestParamInfo<no_rail_case> &c) { return std::string(c.param.name); });

// Non-finite samples neither set a rail nor count towards one; the rail
// follows d when a later sample exceeds it.
TEST(Rails, NonFiniteSamplesAreSkippedAndRailsMoveUp) {
  rails r;
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> d = {0.6f, 1.0f, nan, 0.7f, 1.0f, inf, 1.0f, -inf, 0.2f};
  r.observe(d.data(), d.size());
  EXPECT_EQ(r.high(), 1.0f);
  EXPECT_FALSE(std::isfinite(r.low()));
  std::vector<float> louder = {1.5f, 0.9f, 1.5f};
  r.observe(louder.data(), louder.size());
  EXPECT_FALSE(r.any()) << "a new extreme reached twice is no rail yet";
  const float again = 1.5f;
  r.observe(&again, 1);
  EXPECT_EQ(r.high(), 1.5f);
}

}  // namespace
