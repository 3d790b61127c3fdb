// The echo canceller through its C interface: the error contract, streaming
// in any count, reset, latency, non-finite samples, and the echo it removes
// on synthetic rooms (its parts have tests of their own in aec_parts_test).
#include <keltra/aec.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

struct aec_deleter {
  void operator()(keltra_aec *a) const { keltra_aec_destroy(a); }
};
using engine = std::unique_ptr<keltra_aec, aec_deleter>;

engine make_engine(sample_count rate, sample_count tail, sample_count max_delay, unsigned flags) {
  engine a(keltra_aec_create(rate, tail, max_delay, flags));
  EXPECT_NE(a, nullptr) << std::strerror(errno);
  return a;
}

// A far end with speech's traits: coloured noise (a resonance at a few
// hundred Hz) switched on and off in bursts of 0.2 to 0.8 s with pauses of
// 0.1 to 0.5 s, at about -20 dBFS.
std::vector<float> speechlike(std::size_t count, int rate, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> g(0.0, 1.0);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<float> x(count, 0.0f);
  const double r = 0.95, w = 2.0 * M_PI * 400.0 / rate;
  double y1 = 0.0, y2 = 0.0;
  std::size_t t = 0;
  while (t < count) {
    const auto on = static_cast<std::size_t>((0.2 + 0.6 * u(gen)) * rate);
    const auto off = static_cast<std::size_t>((0.1 + 0.4 * u(gen)) * rate);
    for (std::size_t k = 0; k < on && t < count; ++k, ++t) {
      const double v = g(gen) + 2.0 * r * std::cos(w) * y1 - r * r * y2;
      y2 = y1;
      y1 = v;
      x[t] = static_cast<float>(0.01 * v * std::sin(M_PI * static_cast<double>(k) / static_cast<double>(on)));
    }
    t += off;
  }
  return x;
}

// A room: `delay` samples of nothing, a direct path, and an exponentially
// decaying tail (60 dB over `taps`) of twice the direct path's energy,
// scaled to unit energy.
std::vector<float> room(std::size_t delay, std::size_t taps, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> g(0.0, 1.0);
  std::vector<double> h(delay + taps, 0.0);
  double tail = 0.0;
  for (std::size_t k = 1; k < taps; ++k) {
    h[delay + k] = g(gen) * std::exp(-6.9 * static_cast<double>(k) / static_cast<double>(taps));
    tail += h[delay + k] * h[delay + k];
  }
  for (std::size_t k = 1; k < taps; ++k) h[delay + k] *= std::sqrt(2.0 / tail);
  h[delay] = 1.0;
  double e = 0.0;
  for (double v : h) e += v * v;
  std::vector<float> out(h.size());
  for (std::size_t k = 0; k < h.size(); ++k) out[k] = static_cast<float>(h[k] / std::sqrt(e));
  return out;
}

// y = h * x (x before 0 is 0), summed in double; the leading zeros of h
// (the bulk delay) skipped.
std::vector<float> convolve(const std::vector<float> &h, const std::vector<float> &x) {
  std::size_t lead = 0;
  while (lead < h.size() && h[lead] == 0.0f) ++lead;
  std::vector<float> y(x.size(), 0.0f);
  for (std::size_t t = lead; t < x.size(); ++t) {
    double acc = 0.0;
    const std::size_t last = std::min(h.size() - 1, t);
    for (std::size_t k = lead; k <= last; ++k) acc += static_cast<double>(h[k]) * x[t - k];
    y[t] = static_cast<float>(acc);
  }
  return y;
}

struct scene {
  std::vector<float> far, echo, near;  // near: echo + noise
};

scene make_scene(std::size_t count, int rate, std::size_t delay, std::size_t taps, double noise_db,
                 unsigned seed) {
  scene s;
  s.far = speechlike(count, rate, seed);
  s.echo = convolve(room(delay, taps, seed + 1), s.far);
  double p = 0.0;
  for (float v : s.echo) p += static_cast<double>(v) * v;
  std::mt19937 gen(seed + 2);
  std::normal_distribution<double> g(0.0, std::sqrt(p / static_cast<double>(count) * std::pow(10.0, noise_db / 10.0)));
  s.near.resize(count);
  for (std::size_t t = 0; t < count; ++t) s.near[t] = static_cast<float>(s.echo[t] + g(gen));
  return s;
}

std::vector<float> run(keltra_aec *a, const std::vector<float> &far, const std::vector<float> &near,
                       std::size_t chunk) {
  std::vector<float> out(far.size());
  for (std::size_t t = 0; t < far.size(); t += chunk) {
    const std::size_t n = std::min(chunk, far.size() - t);
    EXPECT_EQ(keltra_aec_process(far.data() + t, near.data() + t, out.data() + t,
                                 static_cast<sample_count>(n), a), 0);
  }
  return out;
}

// Echo power over what is left of it in out (lagged by the latency) over
// [from, to) of the near end's time line.
double measured_erle(const scene &s, const std::vector<float> &out, std::size_t lag, std::size_t from,
                     std::size_t to) {
  double echo = 0.0, left = 0.0;
  for (std::size_t t = from; t < to && t + lag < out.size(); ++t) {
    echo += static_cast<double>(s.echo[t]) * s.echo[t];
    const double r = out[t + lag];
    left += r * r;
  }
  return 10.0 * std::log10(echo / std::max(left, 1e-30));
}

struct create_case {
  sample_count rate, tail, max_delay;
  unsigned flags;
  const char *what;
};

void PrintTo(const create_case &c, std::ostream *os) { *os << c.what; }

class AecCreate : public testing::TestWithParam<create_case> {};

TEST_P(AecCreate, RefusesWithNullAndEinval) {
  const create_case c = GetParam();
  errno = 0;
  keltra_aec *a = keltra_aec_create(c.rate, c.tail, c.max_delay, c.flags);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(errno, EINVAL);
  keltra_aec_destroy(a);
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, AecCreate,
    testing::Values(create_case{7999, 100, 0, 0, "rate_below_8k"},
                    create_case{96001, 100, 0, 0, "rate_above_96k"},
                    create_case{-16000, 100, 0, 0, "negative_rate"},
                    create_case{16000, 0, 0, 0, "no_tail"},
                    create_case{16000, 60 * 16000 + 1, 0, 0, "tail_over_a_minute"},
                    create_case{16000, 100, -1, 0, "negative_delay"},
                    create_case{16000, 100, 10 * 16000 + 1, 0, "delay_over_ten_seconds"},
                    create_case{16000, 100, 0, 2u, "unknown_flag"}),
    [](const testing::TestParamInfo<create_case> &i) { return std::string(i.param.what); });

TEST(Aec, BadCallsChangeNothingAndSetEinval) {
  const scene s = make_scene(16000, 16000, 0, 800, -40.0, 1);
  engine a = make_engine(16000, 1024, 0, KELTRA_AEC_SUPPRESS);
  engine fresh = make_engine(16000, 1024, 0, KELTRA_AEC_SUPPRESS);
  std::vector<float> out(s.far.size(), 7.0f);
  const float *far = s.far.data(), *near = s.near.data();
  struct bad { const float *far, *near; float *out; sample_count count; keltra_aec *a; };
  for (const bad &b : {bad{far, near, out.data(), 10, nullptr}, bad{far, near, out.data(), -1, a.get()},
                       bad{nullptr, near, out.data(), 10, a.get()}, bad{far, nullptr, out.data(), 10, a.get()},
                       bad{far, near, nullptr, 10, a.get()}}) {
    errno = 0;
    EXPECT_EQ(keltra_aec_process(b.far, b.near, b.out, b.count, b.a), -1);
    EXPECT_EQ(errno, EINVAL);
  }
  EXPECT_EQ(out[0], 7.0f);
  EXPECT_EQ(keltra_aec_process(nullptr, nullptr, nullptr, 0, a.get()), 0);
  EXPECT_EQ(run(a.get(), s.far, s.near, 1000), run(fresh.get(), s.far, s.near, 1000));
  errno = 0;
  EXPECT_EQ(keltra_aec_latency(nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_TRUE(std::isnan(keltra_aec_delay(nullptr)));
  EXPECT_TRUE(std::isnan(keltra_aec_drift(nullptr)));
  EXPECT_TRUE(std::isnan(keltra_aec_erle(nullptr)));
  keltra_aec_reset(nullptr);
  keltra_aec_destroy(nullptr);
}

struct stream_case {
  int rate;
  sample_count max_delay;
  unsigned flags;
};

void PrintTo(const stream_case &c, std::ostream *os) {
  *os << c.rate << " Hz, max_delay " << c.max_delay << (c.flags ? ", suppress" : "");
}

class AecStreaming : public testing::TestWithParam<stream_case> {};

// The output does not depend on how the stream is cut: calls of random
// counts (1 sample to several blocks) give the bits of one call per block.
TEST_P(AecStreaming, AnyCountGivesTheBitsOfWholeBlocks) {
  const stream_case c = GetParam();
  const auto count = static_cast<std::size_t>(3 * c.rate);
  const scene s = make_scene(count, c.rate, 40, static_cast<std::size_t>(c.rate / 20), -40.0, 3);
  engine whole = make_engine(c.rate, c.rate / 20, c.max_delay, c.flags);
  engine cut = make_engine(c.rate, c.rate / 20, c.max_delay, c.flags);
  const auto latency = static_cast<std::size_t>(keltra_aec_latency(whole.get()));
  ASSERT_GT(latency, 0u);
  const std::vector<float> a = run(whole.get(), s.far, s.near, 1024);
  std::vector<float> b(count);
  std::mt19937 gen(9);
  std::uniform_int_distribution<std::size_t> len(0, 3000);
  for (std::size_t t = 0; t < count;) {
    const std::size_t n = std::min(len(gen) % 7 == 0 ? 1 : len(gen), count - t);
    ASSERT_EQ(keltra_aec_process(s.far.data() + t, s.near.data() + t, b.data() + t,
                                 static_cast<sample_count>(n), cut.get()), 0);
    t += n;
  }
  EXPECT_EQ(a, b);
  EXPECT_EQ(keltra_aec_erle(whole.get()), keltra_aec_erle(cut.get()));
}

INSTANTIATE_TEST_SUITE_P(Cases, AecStreaming,
                         testing::Values(stream_case{16000, 0, 0}, stream_case{16000, 4000, 0},
                                         stream_case{16000, 4000, KELTRA_AEC_SUPPRESS},
                                         stream_case{48000, 2000, KELTRA_AEC_SUPPRESS}),
                         [](const testing::TestParamInfo<stream_case> &i) {
                           return std::to_string(i.param.rate) + "Hz_delay" +
                                  std::to_string(i.param.max_delay) +
                                  (i.param.flags ? "_suppress" : "_linear");
                         });

// With a silent far end the output is the high-passed microphone, late by
// exactly the latency: a 1 kHz tone (0.01 dB within the pass band) comes out
// as it went in.
TEST(Aec, OutputLagsTheMicrophoneByTheLatency) {
  for (unsigned flags : {0u, KELTRA_AEC_SUPPRESS}) {
    for (int rate : {8000, 16000, 44100, 96000}) {
      engine a = make_engine(rate, rate / 10, rate / 10, flags);
      const auto lag = static_cast<std::size_t>(keltra_aec_latency(a.get()));
      const auto count = static_cast<std::size_t>(rate) + lag;
      std::vector<float> far(count, 0.0f), near(count);
      for (std::size_t t = 0; t < count; ++t)
        near[t] = static_cast<float>(0.1 * std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(t) / rate));
      const std::vector<float> out = run(a.get(), far, near, 333);
      // Before the latency nothing at all, suppressor or not.
      for (std::size_t t = 0; t < lag; ++t) ASSERT_EQ(out[t], 0.0f) << rate << " Hz, t " << t;
      double err = 0.0, ref = 0.0;
      for (std::size_t t = count / 2; t + lag < count; ++t) {
        err += std::pow(static_cast<double>(out[t + lag]) - near[t], 2.0);
        ref += static_cast<double>(near[t]) * near[t];
      }
      // The Butterworth high-pass shifts a 1 kHz tone's phase by about
      // sqrt(2) * 80 / 1000 rad: the difference is -22 dB of the tone, and
      // any other lag leaves it above -3 dB (a quarter period at most).
      EXPECT_LT(10.0 * std::log10(err / ref), -18.0) << rate << " Hz, flags " << flags;
    }
  }
}

TEST(Aec, ResetGivesTheOutputOfANewEngine) {
  const scene s = make_scene(2 * 16000, 16000, 100, 800, -40.0, 5);
  engine a = make_engine(16000, 1024, 2000, KELTRA_AEC_SUPPRESS);
  engine fresh = make_engine(16000, 1024, 2000, KELTRA_AEC_SUPPRESS);
  run(a.get(), s.far, s.near, 700);
  keltra_aec_reset(a.get());
  EXPECT_EQ(keltra_aec_erle(a.get()), 0.0);
  EXPECT_EQ(run(a.get(), s.far, s.near, 700), run(fresh.get(), s.far, s.near, 700));
}

// A room the filter covers, near-end noise 40 dB below the echo: after
// 10 s the echo is at least 20 dB down and the estimate says so.
TEST(Aec, RemovesTheEchoOfARoom) {
  const int rate = 16000;
  const auto count = static_cast<std::size_t>(12 * rate);
  const scene s = make_scene(count, rate, 30, 1600, -40.0, 11);
  engine a = make_engine(rate, 2048, 0, 0);
  const std::vector<float> out = run(a.get(), s.far, s.near, 512);
  const auto lag = static_cast<std::size_t>(keltra_aec_latency(a.get()));
  EXPECT_GT(measured_erle(s, out, lag, count - 2 * rate, count - lag), 20.0);
  EXPECT_GT(keltra_aec_erle(a.get()), 15.0);
}

struct erle_case {
  int rate;
  std::size_t delay, room_taps;
  sample_count tail, max_delay;
  double noise_db;
  const char *what;
};

void PrintTo(const erle_case &c, std::ostream *os) { *os << c.what; }

class AecErle : public testing::TestWithParam<erle_case> {};

// A noise-like far end through a decaying room, the near end's noise below
// what the filter leaves (a room longer than the filter leaves its tail):
// once converged, the running estimate reads the echo power over the
// residual echo's (out less the near end's noise, in double) over the last
// two seconds, within a few dB; a smoothing that remembers the unconverged
// start reads tens of dB low.
TEST_P(AecErle, ReadsTheEchoRemoved) {
  const erle_case c = GetParam();
  const auto count = static_cast<std::size_t>(8 * c.rate);
  std::mt19937 gen(21);
  std::normal_distribution<double> g(0.0, 0.1);
  std::vector<float> far(count);
  for (float &v : far) v = static_cast<float>(g(gen));
  const std::vector<float> echo = convolve(room(c.delay, c.room_taps, 22), far);
  double p = 0.0;
  for (float v : echo) p += static_cast<double>(v) * v;
  const double noise_power = p / static_cast<double>(count) * std::pow(10.0, c.noise_db / 10.0);
  std::normal_distribution<double> n(0.0, std::sqrt(noise_power));
  std::vector<double> noise(count);
  std::vector<float> near(count);
  for (std::size_t t = 0; t < count; ++t) {
    noise[t] = n(gen);
    near[t] = static_cast<float>(echo[t] + noise[t]);
  }
  engine a = make_engine(c.rate, c.tail, c.max_delay, 0);
  const std::vector<float> out = run(a.get(), far, near, 1000);
  const auto lag = static_cast<std::size_t>(keltra_aec_latency(a.get()));
  double pe = 0.0, pr = 0.0;
  for (std::size_t t = count - 2 * static_cast<std::size_t>(c.rate); t + lag < count; ++t) {
    pe += static_cast<double>(echo[t]) * echo[t];
    const double r = out[t + lag] - noise[t];
    pr += r * r;
  }
  const double truth = 10.0 * std::log10(pe / pr);
  EXPECT_GT(truth, 25.0);
  EXPECT_NEAR(keltra_aec_erle(a.get()), truth, 3.0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AecErle,
    testing::Values(erle_case{16000, 30, 800, 1024, 0, -90.0, "room_16k"},
                    erle_case{16000, 3200, 800, 1024, 8000, -90.0, "room_behind_200ms_16k"},
                    erle_case{16000, 30, 2400, 1024, 0, -60.0, "room_longer_than_the_filter_16k"},
                    erle_case{16000, 30, 1500, 1024, 0, -90.0, "room_a_little_longer_than_the_filter_16k"},
                    erle_case{48000, 1000, 2400, 3072, 4800, -90.0, "room_behind_20ms_48k"}),
    [](const testing::TestParamInfo<erle_case> &i) { return std::string(i.param.what); });

struct delay_case {
  int rate;
  double delay_s;
};

void PrintTo(const delay_case &c, std::ostream *os) { *os << c.rate << " Hz, " << c.delay_s << " s"; }

class AecDelay : public testing::TestWithParam<delay_case> {};

// A bulk delay within max_delay is found within a millisecond, and the
// filter (as long as the room alone) removes the echo as it does with no
// delay.
TEST_P(AecDelay, FindsTheBulkDelayAndCancelsBehindIt) {
  const delay_case c = GetParam();
  const int rate = c.rate;
  const auto count = static_cast<std::size_t>(12 * rate);
  const auto bulk = static_cast<std::size_t>(c.delay_s * rate);
  const scene s = make_scene(count, rate, bulk, static_cast<std::size_t>(rate / 20), -40.0, 17);
  engine a = make_engine(rate, rate / 8, rate / 2, 0);
  EXPECT_TRUE(std::isnan(keltra_aec_delay(a.get())));
  const std::vector<float> out = run(a.get(), s.far, s.near, 512);
  const auto lag = static_cast<std::size_t>(keltra_aec_latency(a.get()));
  EXPECT_NEAR(keltra_aec_delay(a.get()), static_cast<double>(bulk), 0.001 * rate);
  EXPECT_GT(measured_erle(s, out, lag, count - 2 * rate, count - lag), 20.0);
}

INSTANTIATE_TEST_SUITE_P(Cases, AecDelay,
                         testing::Values(delay_case{16000, 0.0}, delay_case{16000, 0.137},
                                         delay_case{16000, 0.5}, delay_case{8000, 0.31},
                                         delay_case{48000, 0.25}),
                         [](const testing::TestParamInfo<delay_case> &i) {
                           return std::to_string(i.param.rate) + "Hz_" +
                                  std::to_string(static_cast<int>(i.param.delay_s * 1000)) + "ms";
                         });

// The second-order Butterworth high-pass at 80 Hz (bilinear transform) the
// canceller puts on the microphone, in double: the path it learns is the
// room's through it.
std::vector<double> high_passed(const std::vector<float> &h, int rate) {
  const double k = std::tan(M_PI * 80.0 / rate), r = std::sqrt(2.0);
  const double norm = 1.0 / (1.0 + r * k + k * k);
  const double b0 = norm, b1 = -2.0 * norm, b2 = norm;
  const double a1 = 2.0 * (k * k - 1.0) * norm, a2 = (1.0 - r * k + k * k) * norm;
  std::vector<double> y(h.size());
  double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;
  for (std::size_t t = 0; t < h.size(); ++t) {
    const double x0 = h[t];
    y[t] = b0 * x0 + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    x2 = x1;
    x1 = x0;
    y2 = y1;
    y1 = y[t];
  }
  return y;
}

struct path_case {
  int rate;
  double delay_s;
  sample_count max_delay;
  unsigned flags;
  const char *what;
};

class AecPath : public testing::TestWithParam<path_case> {};

// A room behind a bulk delay: the path read back is the room's (high-passed)
// at its place, delay included, within the error the ERLE allows (for a
// white far end the residual echo's share is the path's relative error
// squared: 20 dB of ERLE is an error of 0.1); zeros before the alignment.
TEST_P(AecPath, IsTheRoomAtItsDelay) {
  const path_case c = GetParam();
  const int rate = c.rate;
  const auto count = static_cast<std::size_t>(12 * rate);
  const auto bulk = static_cast<std::size_t>(c.delay_s * rate);
  const auto room_taps = static_cast<std::size_t>(rate / 20);
  // A white far end: every band of the path is learnt, so that its error
  // shows in the ERLE.
  std::mt19937 gen(23);
  std::normal_distribution<double> g(0.0, 0.01);
  std::vector<float> far(count), near(count);
  for (float &v : far) v = static_cast<float>(g(gen));
  const std::vector<float> truth = room(bulk, room_taps, 24);
  const std::vector<float> echo = convolve(truth, far);
  for (std::size_t t = 0; t < count; ++t) near[t] = static_cast<float>(echo[t] + 1e-4 * g(gen));
  const sample_count tail = rate / 8;
  engine a = make_engine(rate, tail, c.max_delay, c.flags);
  const sample_count n = keltra_aec_path_length(a.get());
  const sample_count headroom = c.max_delay > 0 ? rate / 250 + rate / 20 : 0;
  ASSERT_EQ(n, c.max_delay + tail + headroom);
  std::vector<float> path(static_cast<std::size_t>(n), 7.0f);
  ASSERT_EQ(keltra_aec_path(path.data(), n, a.get()), 0);
  EXPECT_EQ(path, std::vector<float>(path.size(), 0.0f));  // nothing learnt yet
  run(a.get(), far, near, 512);
  ASSERT_EQ(keltra_aec_path(path.data(), n, a.get()), 0);
  std::vector<float> padded(path.size(), 0.0f);
  std::copy(truth.begin(), truth.end(), padded.begin());
  const std::vector<double> hp = high_passed(padded, rate);
  double err = 0.0, ref = 0.0;
  for (std::size_t k = 0; k < path.size(); ++k) {
    const double want = k < hp.size() ? hp[k] : 0.0;
    err += (path[k] - want) * (path[k] - want);
    ref += want * want;
  }
  const double erle = keltra_aec_erle(a.get());
  EXPECT_GT(erle, 15.0);
  EXPECT_LT(std::sqrt(err / ref), 2.0 * std::pow(10.0, -erle / 20.0)) << "ERLE " << erle << " dB";
  // Before the alignment (the onset less 4 ms) the path holds exact zeros.
  if (c.max_delay > 0 && bulk > static_cast<std::size_t>(rate / 100)) {
    for (std::size_t k = 0; k + static_cast<std::size_t>(rate / 200) < bulk; ++k) ASSERT_EQ(path[k], 0.0f) << k;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AecPath,
    testing::Values(path_case{16000, 0.0, 0, 0, "no_delay_searched"},
                    path_case{16000, 0.137, 8000, 0, "delay_137ms"},
                    path_case{16000, 0.25, 8000, KELTRA_AEC_SUPPRESS, "delay_250ms_suppressed"},
                    path_case{8000, 0.31, 4000, 0, "delay_310ms_8kHz"}),
    [](const testing::TestParamInfo<path_case> &i) { return std::string(i.param.what); });

TEST(Aec, PathRefusesBadCallsAndWritesNothing) {
  engine a = make_engine(16000, 1000, 800, 0);
  const sample_count n = keltra_aec_path_length(a.get());
  std::vector<float> path(static_cast<std::size_t>(n) + 1, 7.0f);
  struct bad { float *path; sample_count n; keltra_aec *a; };
  for (const bad &b : {bad{path.data(), n, nullptr}, bad{nullptr, n, a.get()}, bad{path.data(), n - 1, a.get()},
                       bad{path.data(), -1, a.get()}}) {
    errno = 0;
    EXPECT_EQ(keltra_aec_path(b.path, b.n, b.a), -1);
    EXPECT_EQ(errno, EINVAL);
  }
  EXPECT_EQ(path, std::vector<float>(path.size(), 7.0f));
  errno = 0;
  EXPECT_EQ(keltra_aec_path_length(nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  // More room than the path: only its length is written.
  EXPECT_EQ(keltra_aec_path(path.data(), n + 1, a.get()), 0);
  EXPECT_EQ(path.back(), 7.0f);
}

// The echo path's delay jumps by 120 ms (a device's buffers refilled): the
// new delay is found and the echo removed again.
TEST(Aec, FollowsADelayThatJumps) {
  const int rate = 16000;
  const auto count = static_cast<std::size_t>(20 * rate), change = static_cast<std::size_t>(8 * rate);
  const scene before = make_scene(count, rate, 1000, 1600, -40.0, 19);
  scene s = make_scene(count, rate, 2920, 1600, -40.0, 19);
  std::copy(before.echo.begin(), before.echo.begin() + change, s.echo.begin());
  std::copy(before.near.begin(), before.near.begin() + change, s.near.begin());
  engine a = make_engine(rate, 2000, rate / 4, 0);
  const auto lag = static_cast<std::size_t>(keltra_aec_latency(a.get()));
  std::vector<float> out = run(a.get(), std::vector<float>(s.far.begin(), s.far.begin() + change),
                               std::vector<float>(s.near.begin(), s.near.begin() + change), 512);
  EXPECT_NEAR(keltra_aec_delay(a.get()), 1000.0, 16.0);
  const std::vector<float> rest = run(a.get(), std::vector<float>(s.far.begin() + change, s.far.end()),
                                      std::vector<float>(s.near.begin() + change, s.near.end()), 512);
  out.insert(out.end(), rest.begin(), rest.end());
  EXPECT_NEAR(keltra_aec_delay(a.get()), 2920.0, 16.0);
  EXPECT_GT(measured_erle(s, out, lag, count - 2 * rate, count - lag), 20.0);
}

// The microphone's clock runs fast by 80 ppm: the drift is found within a
// few ppm, and the echo is still removed (the far end resampled).
TEST(Aec, FindsAClockDrift) {
  const int rate = 16000;
  const auto count = static_cast<std::size_t>(25 * rate);
  scene s = make_scene(count, rate, 800, 1600, -40.0, 23);
  // The echo onto the microphone's clock: echo(t / (1 + 80e-6)), windowed sinc.
  const double ratio = 1.0 + 80e-6;
  std::vector<float> moved(count, 0.0f);
  for (std::size_t t = 0; t < count; ++t) {
    const double at = static_cast<double>(t) / ratio;
    const auto whole = static_cast<std::ptrdiff_t>(std::floor(at));
    double acc = 0.0;
    for (std::ptrdiff_t k = -24; k <= 24; ++k) {
      const std::ptrdiff_t i = whole + k;
      if (i < 0 || i >= static_cast<std::ptrdiff_t>(count)) continue;
      const double u = static_cast<double>(i) - at;
      const double sinc = std::fabs(u) < 1e-12 ? 1.0 : std::sin(M_PI * u) / (M_PI * u);
      acc += s.echo[static_cast<std::size_t>(i)] * sinc * (0.5 + 0.5 * std::cos(M_PI * u / 25.0));
    }
    moved[t] = static_cast<float>(acc);
  }
  for (std::size_t t = 0; t < count; ++t) {
    s.near[t] += moved[t] - s.echo[t];
    s.echo[t] = moved[t];
  }
  engine a = make_engine(rate, 2000, rate / 8, 0);
  const std::vector<float> out = run(a.get(), s.far, s.near, 480);
  EXPECT_NEAR(keltra_aec_drift(a.get()), 80.0, 4.0);
  EXPECT_NEAR(keltra_aec_delay(a.get()), 800.0 + 80e-6 * static_cast<double>(count), 16.0);
  const auto lag = static_cast<std::size_t>(keltra_aec_latency(a.get()));
  EXPECT_GT(measured_erle(s, out, lag, count - 3 * rate, count - lag), 10.0);
}

// Suppression in a quiet room: what the linear filter leaves of the echo
// is taken at least 10 dB further down, and the output is never silent
// (comfort noise near the noise's level).
TEST(Aec, SuppressionTakesTheResidualDown) {
  const int rate = 16000;
  const auto count = static_cast<std::size_t>(12 * rate);
  const scene s = make_scene(count, rate, 300, 1600, -60.0, 29);
  engine linear = make_engine(rate, 2000, rate / 8, 0);
  engine suppressed = make_engine(rate, 2000, rate / 8, KELTRA_AEC_SUPPRESS);
  const std::vector<float> a = run(linear.get(), s.far, s.near, 256);
  const std::vector<float> b = run(suppressed.get(), s.far, s.near, 256);
  const auto la = static_cast<std::size_t>(keltra_aec_latency(linear.get()));
  const auto lb = static_cast<std::size_t>(keltra_aec_latency(suppressed.get()));
  double pa = 0.0, pb = 0.0, noise = 0.0;
  for (std::size_t t = count - 4 * rate; t + lb < count; ++t) {
    pa += static_cast<double>(a[t + la]) * a[t + la];
    pb += static_cast<double>(b[t + lb]) * b[t + lb];
    const double n = s.near[t] - s.echo[t];
    noise += n * n;
  }
  EXPECT_LT(10.0 * std::log10(pb / pa), -10.0);
  EXPECT_GT(10.0 * std::log10(pb / noise), -6.0);
}

// A NaN or infinite sample is a dropped sample: every output stays finite
// and the echo is still removed afterwards.
TEST(Aec, NonFiniteSamplesSpoilNothing) {
  const int rate = 16000;
  const auto count = static_cast<std::size_t>(12 * rate);
  scene s = make_scene(count, rate, 30, 1600, -40.0, 13);
  for (std::size_t t = 2 * rate; t < 2 * rate + 50; ++t) s.far[t] = NAN;
  s.far[3 * rate] = INFINITY;
  s.near[4 * rate] = NAN;
  s.near[4 * rate + 7] = -INFINITY;
  for (unsigned flags : {0u, KELTRA_AEC_SUPPRESS}) {
    engine a = make_engine(rate, 2048, 2000, flags);
    const std::vector<float> out = run(a.get(), s.far, s.near, 512);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return std::isfinite(v); }));
    const auto lag = static_cast<std::size_t>(keltra_aec_latency(a.get()));
    EXPECT_GT(measured_erle(s, out, lag, count - 2 * rate, count - lag), 20.0) << flags;
    EXPECT_TRUE(std::isfinite(keltra_aec_erle(a.get())));
    EXPECT_EQ(keltra_aec_drift(a.get()), 0.0);  // no drift claimed where there is none
  }
}

}  // namespace
