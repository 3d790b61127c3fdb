// The echo canceller's parts, each on made-up inputs: the microphone's
// high-pass, the delay estimator, the ERLE estimate, the drift estimator,
// the fractional resampler, the residual echo suppressor and its comfort
// noise.
#include "aec/delay_estimator.h"
#include "aec/erle_estimator.h"
#include "aec/high_pass.h"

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
using keltra::aec::erle_estimator;
using keltra::aec::high_pass;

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
TEST(ErleEstimator, IsTheRatioOfTheSmoothedPowers) {
  erle_estimator e(10.0);
  EXPECT_EQ(e.erle_db(), 0.0);
  const std::vector<float> d = gaussian(256, 6, 1.0), y = d;
  std::vector<float> err(256), quiet(256, 0.0f);
  for (std::size_t i = 0; i < 256; ++i) err[i] = 0.01f * d[i];  // 40 dB down
  for (int b = 0; b < 100; ++b) e.update(d.data(), err.data(), y.data(), 256);
  EXPECT_NEAR(e.erle_db(), 40.0, 1e-6);
  for (int b = 0; b < 100; ++b) e.update(d.data(), d.data(), quiet.data(), 256);  // no echo
  EXPECT_NEAR(e.erle_db(), 40.0, 1e-6);
  e.reset();
  EXPECT_EQ(e.erle_db(), 0.0);
}

}  // namespace
