// The echo canceller's parts, each on made-up inputs: the microphone's
// high-pass, the delay estimator, the ERLE estimate, the drift estimator,
// the fractional resampler, the residual echo suppressor and its comfort
// noise.
#include "aec/delay_estimator.h"
#include "aec/drift_estimator.h"
#include "aec/fractional_resampler.h"
#include "aec/erle_estimator.h"
#include "aec/high_pass.h"
#include "aec/residual_echo_suppressor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

using keltra::aec::delay_estimator;
using keltra::aec::drift_estimator;
using keltra::aec::fractional_resampler;
using keltra::aec::erle_estimator;
using keltra::aec::high_pass;
using keltra::aec::residual_echo_suppressor;

std::vector<float> gaussian(std::size_t count, unsigned seed, double sigma = 1.0) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> g(0.0, sigma);
  std::vector<float> v(count);
  for (float &x : v) x = static_cast<float>(g(gen));
  return v;
}

double power(const std::vector<float> &v, std::size_t from, std::size_t to) {
  double s = 0.0;
  for (std::size_t i = from; i < to; ++i) s += static_cast<double>(v[i]) * v[i];
  return s / static_cast<double>(to - from);
}

// ---- high_pass -----------------------------------------------------------

struct tone_case {
  double rate, hz;
};

void PrintTo(const tone_case &c, std::ostream *os) { *os << c.hz << " Hz at " << c.rate; }

class HighPass : public testing::TestWithParam<tone_case> {};

// The gain of a tone, measured over whole periods once the filter has
// settled, against the bilinear-transformed Butterworth response
// |H|^2 = 1 / (1 + (tan(pi fc / fs) / tan(pi f / fs))^4).
TEST_P(HighPass, GainIsButterworths) {
  const tone_case c = GetParam();
  high_pass hp(c.rate);
  const auto count = static_cast<std::size_t>(2.0 * c.rate);
  std::vector<float> x(count), y(count);
  for (std::size_t t = 0; t < count; ++t)
    x[t] = static_cast<float>(std::sin(2.0 * M_PI * c.hz * static_cast<double>(t) / c.rate));
  hp.process(x.data(), y.data(), count);
  const double ratio = std::tan(M_PI * high_pass::kCornerHz / c.rate) / std::tan(M_PI * c.hz / c.rate);
  const double expected_db = -10.0 * std::log10(1.0 + std::pow(ratio, 4.0));
  const auto from = count / 2;
  const double measured_db = 10.0 * std::log10(power(y, from, count) / power(x, from, count));
  EXPECT_NEAR(measured_db, expected_db, 0.02);
}

INSTANTIATE_TEST_SUITE_P(Rates, HighPass,
                         testing::Values(tone_case{8000, 80}, tone_case{8000, 1000},
                                         tone_case{16000, 40}, tone_case{16000, 80},
                                         tone_case{44100, 80}, tone_case{48000, 20},
                                         tone_case{48000, 3000}, tone_case{96000, 80},
                                         tone_case{96000, 200}),
                         [](const testing::TestParamInfo<tone_case> &i) {
                           return std::to_string(static_cast<int>(i.param.rate)) + "_" +
                                  std::to_string(static_cast<int>(i.param.hz)) + "Hz";
                         });

TEST(HighPassDc, RemovesAnOffsetAndRestartsOnReset) {
  high_pass hp(16000.0);
  std::vector<float> x(16000, 0.5f), y(16000);
  hp.process(x.data(), y.data(), x.size());
  EXPECT_LT(std::fabs(y.back()), 1e-6f);  // about 12 time constants of 2 ms
  hp.reset();
  float first = 0.0f;
  hp.process(x.data(), &first, 1);
  EXPECT_EQ(first, y[0]);
}

// ---- delay_estimator -------------------------------------------------------

struct delay_case {
  std::size_t rate;
  double delay;  // full-rate samples, fractional allowed
  double noise_db;
};

void PrintTo(const delay_case &c, std::ostream *os) {
  *os << c.delay << " samples at " << c.rate << ", noise " << c.noise_db << " dB";
}

// x delayed by a fractional number of samples (windowed-sinc interpolation,
// 64 taps each side, in double).
std::vector<float> delayed(const std::vector<float> &x, double delay) {
  std::vector<float> y(x.size(), 0.0f);
  const auto whole = static_cast<std::ptrdiff_t>(std::floor(delay));
  const double frac = delay - static_cast<double>(whole);
  for (std::size_t t = 0; t < x.size(); ++t) {
    double acc = 0.0;
    for (int k = -64; k <= 64; ++k) {
      const std::ptrdiff_t s = static_cast<std::ptrdiff_t>(t) - whole - k;
      if (s < 0 || s >= static_cast<std::ptrdiff_t>(x.size())) continue;
      const double u = static_cast<double>(k) + frac;
      const double sinc = std::fabs(u) < 1e-12 ? 1.0 : std::sin(M_PI * u) / (M_PI * u);
      const double w = 0.5 + 0.5 * std::cos(M_PI * u / 65.0);
      acc += x[static_cast<std::size_t>(s)] * sinc * w;
    }
    y[t] = static_cast<float>(acc);
  }
  return y;
}

class DelayEstimator : public testing::TestWithParam<delay_case> {};

// Noise through a pure (sub-sample) delay, with independent noise at the
// microphone: the delay is found within a quarter of a millisecond after
// three seconds.
TEST_P(DelayEstimator, FindsAPureDelay) {
  const delay_case c = GetParam();
  const auto count = 3 * c.rate;
  const std::vector<float> far = gaussian(count, 1, 0.1);
  std::vector<float> near = delayed(far, c.delay);
  const std::vector<float> noise = gaussian(count, 2, 0.1 * std::pow(10.0, c.noise_db / 20.0));
  for (std::size_t t = 0; t < count; ++t) near[t] = -0.5f * near[t] + noise[t];
  auto d = delay_estimator::create(c.rate, static_cast<std::size_t>(0.5 * static_cast<double>(c.rate)));
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(std::isnan(d->delay()));
  for (std::size_t t = 0; t < count; t += 100) d->process(far.data() + t, near.data() + t, std::min<std::size_t>(100, count - t));
  EXPECT_NEAR(d->delay(), c.delay, 0.25e-3 * static_cast<double>(c.rate));
  EXPECT_EQ(d->jumps(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, DelayEstimator,
                         testing::Values(delay_case{8000, 0.0, -20}, delay_case{16000, 1234.4, -20},
                                         delay_case{16000, 7999.0, 0}, delay_case{44100, 5000.7, -10},
                                         delay_case{96000, 30000.0, -20}),
                         [](const testing::TestParamInfo<delay_case> &i) {
                           return std::to_string(i.param.rate) + "Hz_" +
                                  std::to_string(static_cast<int>(i.param.delay)) + "_noise" +
                                  std::to_string(static_cast<int>(-i.param.noise_db));
                         });

// Signals with no echo between them (a microphone of its own talker), and a
// delay past the range searched: no delay is claimed.
TEST(DelayEstimatorSilent, ClaimsNoDelayWithoutAnEcho) {
  const std::size_t rate = 16000, count = 5 * rate;
  const std::vector<float> far = gaussian(count, 3, 0.1);
  const std::vector<float> talker = gaussian(count, 4, 0.1);
  const std::vector<float> late = delayed(far, 4000.0);
  auto unrelated = delay_estimator::create(rate, 8000);
  auto out_of_range = delay_estimator::create(rate, 2000);
  unrelated->process(far.data(), talker.data(), count);
  out_of_range->process(far.data(), late.data(), count);
  EXPECT_TRUE(std::isnan(unrelated->delay()));
  EXPECT_TRUE(std::isnan(out_of_range->delay()));
}

// The onset, not the loudest arrival: a direct path followed 3 ms later by a
// reflection 1.5 times as loud.
TEST(DelayEstimatorOnset, PrefersAnEarlierArrivalToALouderOne) {
  const std::size_t rate = 16000, count = 4 * rate;
  const std::vector<float> far = gaussian(count, 5, 0.1);
  std::vector<float> near(count, 0.0f);
  for (std::size_t t = 0; t < count; ++t) {
    if (t >= 3000) near[t] += far[t - 3000];
    if (t >= 3048) near[t] += 1.5f * far[t - 3048];
  }
  auto d = delay_estimator::create(rate, 8000);
  d->process(far.data(), near.data(), count);
  EXPECT_NEAR(d->delay(), 3000.0, 4.0);
}

// ---- erle_estimator --------------------------------------------------------

// Blocks with echo: mic power over error power, at the ratio the signals
// were made with; blocks without echo leave it alone.
TEST(ErleEstimator, IsTheRatioOfThePowersOfEchoBlocks) {
  erle_estimator e(10.0);
  EXPECT_EQ(e.erle_db(), 0.0);
  const std::vector<float> d = gaussian(256, 6, 1.0), y = d;
  std::vector<float> err(256), quiet(256, 0.0f);
  for (std::size_t i = 0; i < 256; ++i) err[i] = 0.01f * d[i];  // 40 dB down
  for (int b = 0; b < 100; ++b) e.update(d.data(), err.data(), y.data(), 256);
  EXPECT_NEAR(e.erle_db(), 40.0, 1e-6);
  for (int b = 0; b < 100; ++b) e.update(d.data(), d.data(), quiet.data(), 256);  // no echo
  EXPECT_NEAR(e.erle_db(), 40.0, 1e-6);
  // A silent microphone (muted, or padded past its end) against a sounding
  // echo estimate: the error is the estimate, no echo was there to remove.
  std::vector<float> minus_y(256);
  for (std::size_t i = 0; i < 256; ++i) minus_y[i] = -y[i];
  for (int b = 0; b < 3; ++b) e.update(quiet.data(), minus_y.data(), y.data(), 256);
  EXPECT_NEAR(e.erle_db(), 40.0, 1e-6);
  e.reset();
  EXPECT_EQ(e.erle_db(), 0.0);
}

// The window forgets: a long unconverged start (error as loud as the
// microphone) is gone from the estimate a window (and a segment) later.
TEST(ErleEstimator, ForgetsTheStartAfterAWindow) {
  const int window = 32;
  const int blocks = window + window / static_cast<int>(erle_estimator::kSegments);
  erle_estimator e(window);
  const std::vector<float> d = gaussian(256, 7, 1.0);
  std::vector<float> err(256);
  for (std::size_t i = 0; i < 256; ++i) err[i] = 0.003f * d[i];  // about 50 dB down
  for (int b = 0; b < 500; ++b) e.update(d.data(), d.data(), d.data(), 256);
  EXPECT_NEAR(e.erle_db(), 0.0, 1e-9);
  for (int b = 0; b < blocks; ++b) e.update(d.data(), err.data(), d.data(), 256);
  EXPECT_NEAR(e.erle_db(), -20.0 * std::log10(0.003), 1e-4);
}

// ---- fractional_resampler and drift_estimator -------------------------------

struct resample_case {
  double lag, slope;  // slope: ppm 1e-6
  const char *what;
};

void PrintTo(const resample_case &c, std::ostream *os) { *os << c.what; }

class FractionalResampler : public testing::TestWithParam<resample_case> {};

// A sum of tones below 0.4 of the rate, read at lag + k slope behind each
// sample: against the tones evaluated there (in double), within -55 dB.
TEST_P(FractionalResampler, ReadsBetweenTheSamples) {
  const resample_case c = GetParam();
  fractional_resampler r;
  ASSERT_TRUE(r.allocate());
  const std::size_t ring = 4096, count = 3000;
  const double f[] = {0.013, 0.071, 0.19, 0.33, 0.39};  // cycles per sample
  auto x = [&](double t) {
    double v = 0.0;
    for (double fi : f) v += std::sin(2.0 * M_PI * fi * t + fi * 10.0);
    return v;
  };
  std::vector<float> buf(ring);
  for (std::size_t t = 0; t < ring; ++t) buf[t] = static_cast<float>(x(static_cast<double>(t)));
  std::vector<float> out(count);
  const std::uint64_t first = 1000;
  r.read(buf.data(), ring - 1, first, c.lag, c.slope, out.data(), count);
  double err = 0.0, ref = 0.0;
  for (std::size_t k = 0; k < count; ++k) {
    const double want = x(static_cast<double>(first + k) - (c.lag + static_cast<double>(k) * c.slope));
    err += (out[k] - want) * (out[k] - want);
    ref += want * want;
  }
  EXPECT_LT(10.0 * std::log10(err / ref), -55.0);
}

INSTANTIATE_TEST_SUITE_P(Cases, FractionalResampler,
                         testing::Values(resample_case{16.0, 0.0, "whole_lag"},
                                         resample_case{20.25, 0.0, "quarter"},
                                         resample_case{300.7, 0.0, "long_fraction"},
                                         resample_case{100.0, 1e-3, "slower_1000ppm"},
                                         resample_case{500.3, -1e-3, "faster_1000ppm"}),
                         [](const testing::TestParamInfo<resample_case> &i) { return std::string(i.param.what); });

// A delay track that grows by 80 ppm with noise of a quarter sample: the
// drift comes out within 2 ppm once the track spans 20 s; a restart
// keeps it until a new track is long enough.
TEST(DriftEstimator, IsTheSlopeOfTheDelayTrack) {
  const double rate = 16000.0;
  drift_estimator d(rate);
  std::mt19937 gen(15);
  std::uniform_real_distribution<double> noise(-0.25, 0.25);
  for (double t = 0.0; t < 20.0; t += 0.064) d.add(t * rate, 1000.0 + 80e-6 * t * rate + noise(gen));
  EXPECT_NEAR(d.ppm(), 80.0, 2.0);
  d.restart();
  EXPECT_NEAR(d.ppm(), 80.0, 2.0);
  EXPECT_FALSE(d.ready());
  for (double t = 20.0; t < 40.0; t += 0.064) d.add(t * rate, 3000.0 - 500e-6 * t * rate + noise(gen));
  EXPECT_NEAR(d.ppm(), -500.0, 2.0);
  d.reset();
  EXPECT_EQ(d.ppm(), 0.0);
  // A track that flips between two arrivals 3 samples apart, with no drift:
  // its slope is scatter, and no drift is claimed.
  for (double t = 0.0; t < 20.0; t += 0.064) d.add(t * rate, 1000.0 + (noise(gen) > 0.0 ? 3.0 : 0.0));
  EXPECT_EQ(d.ppm(), 0.0);
}

// ---- residual_echo_suppressor and comfort_noise ---------------------------

// Speech-like bursts: noise through a resonance at `hz`, on for 0.3 s of
// every `period` s.
std::vector<float> bursts(std::size_t count, std::size_t rate, unsigned seed, double level,
                          double period = 0.5, double hz = 600.0) {
  std::vector<float> x = gaussian(count, seed, 1.0);
  double y1 = 0.0, y2 = 0.0;
  const double r = 0.9, w = 2.0 * M_PI * hz / static_cast<double>(rate);
  for (std::size_t t = 0; t < count; ++t) {
    const double v = x[t] + 2.0 * r * std::cos(w) * y1 - r * r * y2;
    y2 = y1;
    y1 = v;
    const auto every = static_cast<std::size_t>(period * static_cast<double>(rate));
    const bool on = (t % every) < 3 * rate / 10;
    x[t] = on ? static_cast<float>(level * v) : 0.0f;
  }
  return x;
}

struct suppressed {
  std::vector<float> out;  // on the input's time line (the block of lag taken off)
};

suppressed suppress(const std::vector<float> &e, const std::vector<float> &y, std::size_t block,
                    std::size_t rate) {
  auto s = residual_echo_suppressor::create(block, static_cast<double>(rate));
  EXPECT_NE(s, nullptr);
  suppressed r;
  std::vector<float> out(e.size() + block, 0.0f);
  for (std::size_t t = 0; t + block <= e.size(); t += block) s->process(e.data() + t, y.data() + t, out.data() + t);
  r.out.assign(out.begin() + static_cast<std::ptrdiff_t>(block), out.end());
  return r;
}

// With no echo estimate the suppressor passes the error through untouched,
// one block late: its windows overlap-add to one.
TEST(ResidualEchoSuppressor, PassesTheErrorWithoutEcho) {
  const std::size_t rate = 16000, block = 256, count = 2 * rate;
  const std::vector<float> e = bursts(count, rate, 7, 0.1), y(count, 0.0f);
  const suppressed r = suppress(e, y, block, rate);
  for (std::size_t t = block; t + 2 * block < count; ++t) ASSERT_NEAR(r.out[t], e[t], 1e-5f) << t;
}

struct suppress_case {
  double residual_db;  // the residual echo in e, below the echo estimate
  double noise_db;     // the near end's noise, below the echo estimate
  bool talker;
  double talk_db;  // how far the talker's level may move
  const char *what;
};

void PrintTo(const suppress_case &c, std::ostream *os) { *os << c.what; }

class Suppression : public testing::TestWithParam<suppress_case> {};

// e = residual echo (a share of the echo estimate) + near-end noise, and in
// the second half a near-end talker as loud as the echo. Echo-only frames
// come out at the noise's level (within 6 dB: suppressed and filled with
// comfort noise, never silent) and, where the noise lies 20 dB or more
// below the residual, at least 10 dB below the error; the talker keeps its
// level within 3 dB (6 dB over a residual only 10 dB down, a filter still
// learning, where the bins it shares with the echo are cut).
TEST_P(Suppression, RemovesResidualEchoAndKeepsTheNearEnd) {
  const suppress_case c = GetParam();
  const std::size_t rate = 16000, block = 256, count = 16 * rate;
  const std::vector<float> y = bursts(count, rate, 8, 0.1);
  const std::vector<float> noise = gaussian(count, 9, 0.1 * 10.0 * std::pow(10.0, c.noise_db / 20.0));
  // Another voice: its own rhythm and formant, overlapping the echo's.
  std::vector<float> talk = bursts(count, rate, 10, 0.1, 0.7, 1200.0);
  std::vector<float> e(count), near(count);
  const double share = std::pow(10.0, c.residual_db / 20.0);
  for (std::size_t t = 0; t < count; ++t) {
    // The talker speaks in the pauses of the echo and over it, second half only.
    const bool talking = c.talker && t >= count / 2;
    near[t] = noise[t] + (talking ? talk[(t + rate / 4) % count] : 0.0f);
    e[t] = static_cast<float>(share * y[t]) + near[t];
  }
  const suppressed r = suppress(e, y, block, rate);
  double out_echo = 0.0, noise_echo = 0.0, e_echo = 0.0;
  for (std::size_t t = count / 4; t < count / 2; ++t) {
    if (y[t] == 0.0f) continue;
    out_echo += static_cast<double>(r.out[t]) * r.out[t];
    noise_echo += static_cast<double>(noise[t]) * noise[t];
    e_echo += static_cast<double>(e[t]) * e[t];
  }
  EXPECT_NEAR(10.0 * std::log10(out_echo / noise_echo), 0.0, 6.0) << "echo-only frames against the noise";
  if (c.noise_db <= c.residual_db - 20.0) {
    EXPECT_LT(10.0 * std::log10(out_echo / e_echo), -10.0) << "echo-only frames against the error";
  }
  if (c.talker) {
    const double kept = power(r.out, count / 2 + rate, count - block);
    const double spoken = power(near, count / 2 + rate, count - block);
    EXPECT_NEAR(10.0 * std::log10(kept / spoken), 0.0, c.talk_db) << "the talker's level";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Suppression,
    testing::Values(suppress_case{-20.0, -60.0, false, 0.0, "residual_20dB_quiet"},
                    suppress_case{-30.0, -60.0, true, 3.0, "residual_30dB_quiet_talker"},
                    suppress_case{-20.0, -30.0, true, 3.0, "residual_20dB_noise_30dB_talker"},
                    suppress_case{-10.0, -40.0, true, 6.0, "residual_10dB_noise_40dB_talker"}),
    [](const testing::TestParamInfo<suppress_case> &i) { return std::string(i.param.what); });

// A misled filter: an echo estimate the microphone does not hold, so that
// the error is the estimate reversed over the near end's noise. The output
// is never louder than the microphone (within 1 dB), and stays at the
// noise's level rather than silent.
TEST(ResidualEchoSuppressor, NeverLouderThanTheMicrophone) {
  const std::size_t rate = 16000, block = 256, count = 6 * rate;
  const std::vector<float> y = bursts(count, rate, 11, 0.1);
  const std::vector<float> noise = gaussian(count, 12, 1e-3);
  std::vector<float> e(count);
  for (std::size_t t = 0; t < count; ++t) e[t] = noise[t] - y[t];  // the microphone: noise alone
  const suppressed r = suppress(e, y, block, rate);
  const double out = power(r.out, rate, count - block), mic = power(noise, rate, count - block);
  EXPECT_LT(10.0 * std::log10(out / mic), 1.0);
  EXPECT_GT(10.0 * std::log10(out / mic), -6.0);
}

// White noise alone: no echo, so the suppressor passes it untouched, and
// the comfort noise it would fill in has the noise's level (the noise
// estimate's bias is taken back): checked by letting an echo estimate that
// matches the error exactly (a filter that removes nothing) take all of it.
TEST(ComfortNoise, HasTheLevelOfTheNoise) {
  const std::size_t rate = 16000, block = 256, count = 8 * rate;
  const std::vector<float> noise = gaussian(count, 13, 0.01);
  const std::vector<float> y = bursts(count, rate, 14, 0.1, 1.0);
  std::vector<float> e(count);
  for (std::size_t t = 0; t < count; ++t) e[t] = noise[t] + y[t];  // echo left whole
  const suppressed r = suppress(e, y, block, rate);
  // Over the bursts' second halves, where the echo is on and the estimate settled.
  double out = 0.0, ref = 0.0;
  for (std::size_t t = 2 * rate; t + block < count; ++t) {
    if (t % rate < rate / 10 || t % rate > 3 * rate / 10) continue;
    out += static_cast<double>(r.out[t]) * r.out[t];
    ref += static_cast<double>(noise[t]) * noise[t];
  }
  EXPECT_NEAR(10.0 * std::log10(out / ref), 0.0, 1.5);
}

}  // namespace
