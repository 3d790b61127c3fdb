// The frequency-domain adaptive filter engine: what it learns, that its
// output stays causal, its argument checks and its life cycle.
#include <keltra/fdaf.h>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

struct engine_deleter {
  void operator()(keltra_fdaf *f) const { keltra_fdaf_destroy(f); }
};
using engine = std::unique_ptr<keltra_fdaf, engine_deleter>;

engine make_engine(sample_count n, sample_count block, float step) {
  engine f(keltra_fdaf_create(n, block, step));
  EXPECT_NE(f, nullptr) << "n " << n << ", block " << block << ": " << std::strerror(errno);
  return f;
}

std::vector<float> uniform_noise(std::size_t count, unsigned seed, float half_width = 1.0f) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-half_width, half_width);
  std::vector<float> v(count);
  for (float &s : v) s = dist(gen);
  return v;
}

// y = h * x (x before 0 is 0), summed in double.
std::vector<float> fir_reference(const std::vector<float> &h, const std::vector<float> &x) {
  std::vector<float> y(x.size());
  for (std::size_t t = 0; t < x.size(); ++t) {
    double acc = 0.0;
    for (std::size_t k = 0; k < h.size() && k <= t; ++k) {
      acc += static_cast<double>(h[k]) * static_cast<double>(x[t - k]);
    }
    y[t] = static_cast<float>(acc);
  }
  return y;
}

std::vector<float> process_all(keltra_fdaf *f, const std::vector<float> &x,
                               const std::vector<float> &d) {
  std::vector<float> y(x.size());
  EXPECT_EQ(keltra_fdaf_process(x.data(), d.data(), y.data(), static_cast<sample_count>(x.size()), f),
            0);
  return y;
}

std::vector<float> coefficients(keltra_fdaf *f, sample_count n) {
  std::vector<float> c(static_cast<std::size_t>(n));
  keltra_fdaf_coefficients(c.data(), f);
  return c;
}

double mean_square(const std::vector<float> &a, const std::vector<float> &b, std::size_t first,
                   std::size_t end) {
  double sum = 0.0;
  for (std::size_t i = first; i < end; ++i) {
    const double e = static_cast<double>(a[i]) - (b.empty() ? 0.0 : static_cast<double>(b[i]));
    sum += e * e;
  }
  return sum / static_cast<double>(end - first);
}

bool same_bits(const std::vector<float> &a, const std::vector<float> &b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// ---- identification of a known FIR system ------------------------------------

struct identification_case {
  sample_count n;
  sample_count block;
  const char *what;
};

void PrintTo(const identification_case &c, std::ostream *os) {
  *os << "n " << c.n << ", block " << c.block;
}

class Identification : public testing::TestWithParam<identification_case> {};

TEST_P(Identification, LearnsTheTapsOfAnFirSystem) {
  // White input through a random FIR system of exactly n taps, no noise: the
  // weights converge geometrically, by about step / 2 of the remaining
  // error every n samples, so 120 n samples at step 0.5 leave e^-30 of the
  // start, far below float rounding. What remains is rounding: taps agree
  // to about 1e-6 of their size; 1e-4 leaves a wide margin while a tap off
  // by one place, a partition swapped or a lost tail fails by orders.
  const identification_case c = GetParam();
  const auto n = static_cast<std::size_t>(c.n);
  const std::vector<float> h = uniform_noise(n, 7, 0.5f);
  const std::size_t blocks = (120 * n + static_cast<std::size_t>(c.block) - 1) / c.block + 20;
  const std::vector<float> x = uniform_noise(blocks * static_cast<std::size_t>(c.block), 8);
  const std::vector<float> d = fir_reference(h, x);

  const engine f = make_engine(c.n, c.block, 0.5f);
  ASSERT_NE(f, nullptr);
  const std::vector<float> y = process_all(f.get(), x, d);
  const std::vector<float> w = coefficients(f.get(), c.n);

  double err = 0.0, norm = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    err = std::max(err, std::fabs(static_cast<double>(w[k]) - h[k]));
    norm = std::max(norm, std::fabs(static_cast<double>(h[k])));
  }
  EXPECT_LT(err, 1e-4 * norm) << "largest tap error " << err;
  // And the output follows d over the last block.
  const std::size_t last = x.size() - static_cast<std::size_t>(c.block);
  EXPECT_LT(mean_square(d, y, last, x.size()), 1e-8 * mean_square(d, {}, last, x.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, Identification,
    testing::Values(identification_case{1, 1, "one_tap_blocks_of_one"},
                    identification_case{64, 16, "four_partitions"},
                    identification_case{100, 32, "short_last_partition"},
                    identification_case{256, 256, "one_partition"},
                    identification_case{10, 64, "block_longer_than_filter"},
                    identification_case{1000, 64, "sixteen_partitions"},
                    identification_case{300, 48, "block_not_a_power_of_two"}),
    [](const testing::TestParamInfo<identification_case> &c) { return c.param.what; });

// ---- no look-ahead -------------------------------------------------------------

TEST(FdafCausality, OutputBeforeAChangedInputDoesNotMove) {
  // Train on white noise through a FIR system, then run two copies of the
  // same trained state on input that differs from sample t0 on, in the middle
  // of a block. The outputs before t0 may differ only by rounding inside the
  // transforms, which the change enters: the changed samples are about 100,
  // and a few roundings of 6e-8 of that, spread by taps of up to 0.5, move
  // them by about 2e-5 (1.7e-5 seen). 1e-4 leaves a margin, while a filter
  // that looked ahead by even one tap would move them by about 0.1 * 100.
  constexpr sample_count n = 96, block = 32;
  const std::vector<float> h = uniform_noise(n, 1, 0.5f);
  const std::vector<float> x = uniform_noise(64 * block, 2);
  const std::vector<float> d = fir_reference(h, x);

  const std::size_t t0 = x.size() - block / 2 - 3;
  std::vector<float> changed = x;
  for (std::size_t t = t0; t < x.size(); ++t) changed[t] += 100.0f;

  const engine a = make_engine(n, block, 0.5f);
  const engine b = make_engine(n, block, 0.5f);
  ASSERT_TRUE(a && b);
  const std::vector<float> ya = process_all(a.get(), x, d);
  const std::vector<float> yb = process_all(b.get(), changed, d);

  for (std::size_t t = 0; t < x.size() - block; ++t) {
    ASSERT_EQ(ya[t], yb[t]) << "t " << t << ": an earlier block changed";
  }
  for (std::size_t t = x.size() - block; t < t0; ++t) {
    EXPECT_NEAR(ya[t], yb[t], 1e-4) << "t " << t << " is before the change at " << t0;
  }
  EXPECT_GT(std::fabs(ya[t0] - yb[t0]), 1.0f) << "the change must show from t0 on";
}

TEST(FdafCausality, DesiredSignalActsFromTheNextBlockOn) {
  constexpr sample_count n = 40, block = 16;
  const std::vector<float> x = uniform_noise(20 * block, 3);
  // d a system the filters can learn, so that the output follows what the
  // background learns
  const std::vector<float> d = fir_reference(uniform_noise(20, 4, 0.5f), x);
  std::vector<float> changed = d;
  const std::size_t from = 12 * block + 5;
  for (std::size_t t = from; t < d.size(); ++t) changed[t] = -changed[t];

  const engine a = make_engine(n, block, 0.2f);
  const engine b = make_engine(n, block, 0.2f);
  ASSERT_TRUE(a && b);
  const std::vector<float> ya = process_all(a.get(), x, d);
  const std::vector<float> yb = process_all(b.get(), x, changed);
  for (std::size_t t = 0; t < 13 * block; ++t) ASSERT_EQ(ya[t], yb[t]) << "t " << t;
  bool moved = false;
  for (std::size_t t = 13 * block; t < ya.size(); ++t) moved = moved || ya[t] != yb[t];
  EXPECT_TRUE(moved);
}

TEST(FdafLeak, ErrorStaysAtTheNoiseFloorWhenTheDesiredSignalLeadsTheInput) {
  // The adaptive workload in small: d is a periodic signal plus white noise,
  // and the input u is d delayed by kLead samples, so d leads u. The past of
  // u predicts the periodic part but not the noise: no causal filter gets
  // below the noise power. A filter that sees up to block - 1 samples ahead
  // (an unconstrained first partition) finds d[t] itself in u[t + kLead] and
  // goes far below it.
  constexpr sample_count n = 512, block = 64;
  constexpr std::size_t kLead = 5, kPeriod = 16, kSamples = 2000 * block;
  const std::vector<float> noise = uniform_noise(kSamples, 5, 0.5f);
  std::vector<float> d(kSamples), u(kSamples, 0.0f);
  for (std::size_t t = 0; t < kSamples; ++t) {
    d[t] = static_cast<float>(t % kPeriod) / kPeriod - 0.5f + noise[t];
    if (t >= kLead) u[t] = d[t - kLead];
  }
  const engine f = make_engine(n, block, 0.05f);
  ASSERT_NE(f, nullptr);
  const std::vector<float> y = process_all(f.get(), u, d);

  // Over the last half, against the power of the noise actually drawn there.
  // The error's mean square estimates the noise power plus a small excess;
  // over 64000 samples its relative spread is about sqrt(0.8 / 64000) =
  // 0.35%, so 3% below is far outside chance, and a leaking filter ends
  // near half the noise power or less.
  const std::size_t half = kSamples / 2;
  const double floor = mean_square(noise, {}, half, kSamples);
  const double error = mean_square(d, y, half, kSamples);
  EXPECT_GT(error, 0.97 * floor) << "below the noise floor: the output saw ahead";
  // It did learn: the periodic part (power 1/12, like the noise) is gone; an
  // idle filter would leave twice the floor. The best causal filter averages
  // the about 31 periods the taps span, which leaves 1/31 of the noise power
  // in its estimate, and the step adds a few percent more (about 1.09 in all).
  EXPECT_LT(error, 1.2 * floor);
}

// ---- arguments -----------------------------------------------------------------

TEST(FdafProcess, RefusesCountsThatAreNotWholeBlocksAndChangesNothing) {
  constexpr sample_count n = 50, block = 16;
  const std::vector<float> x = uniform_noise(8 * block, 9);
  const std::vector<float> d = uniform_noise(8 * block, 10);
  const engine f = make_engine(n, block, 0.3f);
  const engine control = make_engine(n, block, 0.3f);
  ASSERT_TRUE(f && control);
  std::vector<float> y(x.size());
  ASSERT_EQ(keltra_fdaf_process(x.data(), d.data(), y.data(), 4 * block, f.get()), 0);
  ASSERT_EQ(keltra_fdaf_process(x.data(), d.data(), y.data(), 4 * block, control.get()), 0);

  const float sentinel = 12345.0f;
  for (const sample_count count :
       {sample_count{-1}, -block, sample_count{1}, block - 1, block + 1, 3 * block + 7}) {
    SCOPED_TRACE("count " + std::to_string(count));
    std::vector<float> out(x.size(), sentinel);
    errno = 0;
    EXPECT_EQ(keltra_fdaf_process(x.data(), d.data(), out.data(), count, f.get()), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(same_bits(out, std::vector<float>(x.size(), sentinel))) << "y was written";
  }
  for (const int missing : {0, 1, 2}) {
    SCOPED_TRACE("null argument " + std::to_string(missing));
    std::vector<float> out(x.size(), sentinel);
    errno = 0;
    EXPECT_EQ(keltra_fdaf_process(missing == 0 ? nullptr : x.data(),
                                  missing == 1 ? nullptr : d.data(),
                                  missing == 2 ? nullptr : out.data(), block, f.get()),
              -1);
    EXPECT_EQ(errno, EINVAL);
  }
  errno = 0;
  EXPECT_EQ(keltra_fdaf_process(x.data(), d.data(), y.data(), block, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(keltra_fdaf_process(nullptr, nullptr, nullptr, 0, f.get()), 0);
  std::vector<float> taps(n, sentinel);
  errno = 0;
  EXPECT_EQ(keltra_fdaf_coefficients(taps.data(), nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(keltra_fdaf_coefficients(nullptr, f.get()), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_TRUE(same_bits(taps, std::vector<float>(n, sentinel))) << "coef was written";

  // The refused calls left no trace: both engines go on alike.
  const std::vector<float> xs(x.begin() + 4 * block, x.end());
  const std::vector<float> ds(d.begin() + 4 * block, d.end());
  EXPECT_TRUE(same_bits(process_all(f.get(), xs, ds), process_all(control.get(), xs, ds)));
  EXPECT_TRUE(same_bits(coefficients(f.get(), n), coefficients(control.get(), n)));
}

TEST(FdafProcess, BlocksAtOnceOrOneByOneAndInPlaceGiveTheSameOutput) {
  constexpr sample_count n = 70, block = 8;
  const std::vector<float> x = uniform_noise(30 * block, 11);
  const std::vector<float> d = uniform_noise(30 * block, 12);
  const engine whole = make_engine(n, block, 0.1f);
  const engine stepwise = make_engine(n, block, 0.1f);
  const engine over_x = make_engine(n, block, 0.1f);
  const engine over_d = make_engine(n, block, 0.1f);
  ASSERT_TRUE(whole && stepwise && over_x && over_d);

  const std::vector<float> y = process_all(whole.get(), x, d);
  std::vector<float> y_steps(x.size()), in_x = x, in_d = d;
  for (std::size_t t = 0; t < x.size(); t += block) {
    ASSERT_EQ(keltra_fdaf_process(x.data() + t, d.data() + t, y_steps.data() + t, block,
                                  stepwise.get()),
              0);
    ASSERT_EQ(keltra_fdaf_process(in_x.data() + t, d.data() + t, in_x.data() + t, block,
                                  over_x.get()),
              0);
    ASSERT_EQ(keltra_fdaf_process(x.data() + t, in_d.data() + t, in_d.data() + t, block,
                                  over_d.get()),
              0);
  }
  EXPECT_TRUE(same_bits(y, y_steps));
  EXPECT_TRUE(same_bits(y, in_x));
  EXPECT_TRUE(same_bits(y, in_d));
}

struct create_case {
  sample_count n;
  sample_count block;
  float step;
  int error;
  const char *what;
};

void PrintTo(const create_case &c, std::ostream *os) {
  *os << "n " << c.n << ", block " << c.block << ", step " << c.step;
}

class FdafCreate : public testing::TestWithParam<create_case> {};

TEST_P(FdafCreate, RefusesWithNullAndErrno) {
  const create_case c = GetParam();
  errno = 0;
  keltra_fdaf *f = keltra_fdaf_create(c.n, c.block, c.step);
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(errno, c.error);
  keltra_fdaf_destroy(f);
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr sample_count kMaxCount = std::numeric_limits<sample_count>::max();

INSTANTIATE_TEST_SUITE_P(
    Arguments, FdafCreate,
    testing::Values(create_case{0, 16, 0.05f, EINVAL, "no_taps"},
                    create_case{-3, 16, 0.05f, EINVAL, "negative_taps"},
                    create_case{64, 0, 0.05f, EINVAL, "empty_block"},
                    create_case{64, -16, 0.05f, EINVAL, "negative_block"},
                    create_case{64, (sample_count{1} << 29) + 1, 0.05f, EINVAL, "block_too_long"},
                    create_case{64, 16, 0.0f, EINVAL, "zero_step"},
                    create_case{64, 16, -0.05f, EINVAL, "negative_step"},
                    create_case{64, 16, 1.0f, EINVAL, "step_one"},
                    create_case{64, 16, kNaN, EINVAL, "nan_step"},
                    create_case{64, 16, kInf, EINVAL, "infinite_step"},
                    create_case{kMaxCount, 1, 0.05f, ENOMEM, "more_taps_than_memory"},
                    create_case{kMaxCount, sample_count{1} << 29, 0.05f, ENOMEM,
                                "more_partitions_than_memory"}),
    [](const testing::TestParamInfo<create_case> &c) { return c.param.what; });

// Sizes whose memory cannot exist are refused with ENOMEM at once, before
// anything is allocated: with memory overcommitted, allocating them would
// succeed and zeroing them would drive the machine into swap or the OOM
// killer (create(2^29, 2^29) did not return in 20 s). Run in a child under
// an address-space limit 1 GiB above what it has mapped, which also keeps a
// regression from taking the machine's memory. The engine's arrays would
// take 24 bytes per tap: 2 GB for the first case, each of its three large
// arrays alone fitting below the limit, so allocating them one by one would
// touch hundreds of thousands of pages before failing; a refusal touches
// almost none. The other cases exceed physical memory and swap together.
TEST(FdafCreate, RefusesMemoryThatCannotExistAtOnce) {
  struct sysinfo info {};
  ASSERT_EQ(sysinfo(&info), 0);
  const double machine =
      (static_cast<double>(info.totalram) + static_cast<double>(info.totalswap)) * info.mem_unit;
  struct big_case {
    sample_count n, block;
  };
  std::vector<big_case> cases{{80 * (sample_count{1} << 20), sample_count{1} << 20}};
  // 3 (RAM + swap) at 24 bytes per tap, in blocks of 2^16.
  cases.push_back({static_cast<sample_count>(machine / 8.0), sample_count{1} << 16});
  if (16.0 * 2.0 * static_cast<double>(sample_count{1} << 29) > machine) {
    cases.push_back({sample_count{1} << 29, sample_count{1} << 29});
  }
  for (const big_case &c : cases) {
    SCOPED_TRACE("n " + std::to_string(c.n) + ", block " + std::to_string(c.block));
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      long pages = 0;
      if (std::FILE *statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
        std::fclose(statm);
      }
      const rlim_t mapped = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
      const struct rlimit limit {mapped + (rlim_t{1} << 30), mapped + (rlim_t{1} << 30)};
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
      struct rusage before {}, after {};
      getrusage(RUSAGE_SELF, &before);
      errno = 0;
      keltra_fdaf *f = keltra_fdaf_create(c.n, c.block, 0.05f);
      const int error = errno;
      getrusage(RUSAGE_SELF, &after);
      if (f != nullptr || error != ENOMEM) _exit(1);
      // Pages touched: a few for the FFT library's first use at most.
      _exit(after.ru_minflt - before.ru_minflt < 5000 ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 1) << "not refused with ENOMEM";
    EXPECT_NE(WEXITSTATUS(status), 2) << "refused only after touching memory";
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

TEST(FdafLifeCycle, ResetReturnsToTheFreshState) {
  constexpr sample_count n = 90, block = 16;
  const std::vector<float> x = uniform_noise(40 * block, 13);
  const std::vector<float> d = uniform_noise(40 * block, 14);
  const engine used = make_engine(n, block, 0.2f);
  const engine fresh = make_engine(n, block, 0.2f);
  ASSERT_TRUE(used && fresh);
  const std::vector<float> before = uniform_noise(23 * block, 15);
  process_all(used.get(), before, fir_reference(uniform_noise(30, 16, 0.5f), before));
  ASSERT_NE(coefficients(used.get(), n), std::vector<float>(n, 0.0f));

  keltra_fdaf_reset(used.get());
  EXPECT_EQ(coefficients(used.get(), n), std::vector<float>(n, 0.0f));
  EXPECT_TRUE(same_bits(process_all(used.get(), x, d), process_all(fresh.get(), x, d)));
  keltra_fdaf_reset(nullptr);
  keltra_fdaf_destroy(nullptr);
}

TEST(FdafThreads, EnginesOnSeveralThreadsMatchTheirSerialRuns) {
  // Each thread creates, runs and destroys its own engine, all at once, so
  // creation (FFT planning) and processing overlap.
  constexpr int kThreads = 8;
  const auto job = [](int i) {
    const sample_count n = 50 + 37 * i, block = 8 << (i % 3);
    const std::vector<float> x = uniform_noise(40 * block, 100 + i);
    const std::vector<float> d = uniform_noise(40 * block, 200 + i);
    engine f(keltra_fdaf_create(n, block, 0.1f));
    if (!f) return std::vector<float>{};
    std::vector<float> out = process_all(f.get(), x, d);
    const std::vector<float> w = coefficients(f.get(), n);
    out.insert(out.end(), w.begin(), w.end());
    return out;
  };
  std::vector<std::vector<float>> serial(kThreads), parallel(kThreads);
  for (int i = 0; i < kThreads; ++i) serial[i] = job(i);

  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      parallel[i] = job(i);
    });
  }
  for (std::thread &t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_FALSE(serial[i].empty());
    EXPECT_TRUE(same_bits(serial[i], parallel[i])) << "engine " << i;
  }
}

}  // namespace

namespace {

// Speech as an echo canceller meets it, from a silent start: bursts of
// coloured noise (white noise through a resonant two-pole filter, 0.3 s at
// 16 kHz) between silent gaps at the level of 16-bit dither, an echo path of
// decaying noise, and near-end noise 30 dB below the echo that goes on
// through the gaps (and is there before the far end is first heard).
struct echo_scene {
  std::vector<float> x, echo, d, room;
  double echo_power = 0.0;  // the echo's mean power
};

echo_scene make_echo_scene(std::size_t taps, std::size_t length, unsigned seed, double noise_db = -30.0) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> g(0.0, 1.0);
  echo_scene s;
  s.x.resize(length);
  double a1 = 0.0, a2 = 0.0;
  for (std::size_t t = 0; t < length; ++t) {
    const bool burst = (t / 4800) % 2 == 1;  // a gap first: dither and noise only
    const double v = 1.6 * a1 - 0.8 * a2 + g(gen);
    a2 = a1;
    a1 = v;
    s.x[t] = static_cast<float>(burst ? 0.02 * v : 3e-5 * g(gen));
  }
  s.room.resize(taps);
  double energy = 0.0;
  for (std::size_t k = 0; k < taps; ++k) {
    s.room[k] = static_cast<float>(g(gen) * std::exp(-6.9 * static_cast<double>(k) / static_cast<double>(taps)));
    energy += static_cast<double>(s.room[k]) * s.room[k];
  }
  for (float &h : s.room) h = static_cast<float>(h / std::sqrt(energy));
  s.echo = fir_reference(s.room, s.x);
  for (float e : s.echo) s.echo_power += static_cast<double>(e) * e;
  s.echo_power /= static_cast<double>(length);
  std::normal_distribution<double> noise(0.0, std::sqrt(s.echo_power * std::pow(10.0, noise_db / 10.0)));
  s.d.resize(length);
  for (std::size_t t = 0; t < length; ++t) s.d[t] = static_cast<float>(s.echo[t] + noise(gen));
  return s;
}

// The scene's d with a near-end talker over [from, to): coloured noise of
// another colour than the far end's, at level(t) times the echo's rms.
template <class Level>
std::vector<float> with_talker(const echo_scene &s, std::size_t from, std::size_t to, unsigned seed,
                               Level level) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> g(0.0, 1.0);
  std::vector<float> talking = s.d;
  const double rms = std::sqrt(s.echo_power);
  double a1 = 0.0, a2 = 0.0;
  for (std::size_t t = from; t < to; ++t) {
    const double v = 1.2 * a1 - 0.5 * a2 + g(gen);
    a2 = a1;
    a1 = v;
    talking[t] += static_cast<float>(level(t) * rms * v);
  }
  return talking;
}

// Echo power over residual-echo power (echo - y) in dB over [first, end).
double erle_db(const echo_scene &s, const std::vector<float> &y, std::size_t first, std::size_t end) {
  double echo = 0.0, left = 0.0;
  for (std::size_t t = first; t < end; ++t) {
    echo += static_cast<double>(s.echo[t]) * s.echo[t];
    const double r = static_cast<double>(s.echo[t]) - y[t];
    left += r * r;
  }
  return 10.0 * std::log10(echo / left);
}

struct speech_case {
  float step;
  sample_count block;
};

void PrintTo(const speech_case &c, std::ostream *os) {
  *os << "step " << c.step << ", block " << c.block;
}

class FdafOnSpeech : public testing::TestWithParam<speech_case> {};

// Every step the header calls stable: finite outputs, the echo cancelled by
// at least 10 dB over the last bursts, and taps within -3 dB of the room
// (dividing the near-end noise by the dither's power in the gaps, as a floor
// fixed near zero does, sends the taps and the output off by tens of dB).
TEST_P(FdafOnSpeech, NeverDivergesInPauses) {
  const speech_case c = GetParam();
  const sample_count n = 512;
  const std::size_t length = 48 * 4800;
  const echo_scene s = make_echo_scene(static_cast<std::size_t>(n), length, 5);
  engine f = make_engine(n, c.block, c.step);
  const std::vector<float> y = process_all(f.get(), s.x, s.d);
  for (float v : y) ASSERT_TRUE(std::isfinite(v));
  EXPECT_GE(erle_db(s, y, length - 8 * 4800, length), 10.0);
  const std::vector<float> w = coefficients(f.get(), n);
  double miss = 0.0;
  for (std::size_t k = 0; k < w.size(); ++k) {
    const double e = static_cast<double>(w[k]) - s.room[k];
    miss += e * e;
  }
  EXPECT_LE(10.0 * std::log10(miss), -3.0);
}

INSTANTIATE_TEST_SUITE_P(Steps, FdafOnSpeech,
                         testing::Values(speech_case{0.02f, 64}, speech_case{0.05f, 64},
                                         speech_case{0.2f, 64}, speech_case{0.5f, 64},
                                         speech_case{0.9f, 64}, speech_case{0.5f, 256},
                                         speech_case{0.9f, 128}),
                         [](const testing::TestParamInfo<speech_case> &c) {
                           return "step" + std::to_string(static_cast<int>(c.param.step * 100.0f + 0.5f)) +
                                  "_block" + std::to_string(c.param.block);
                         });

struct steady_case {
  sample_count n, block;
};

void PrintTo(const steady_case &c, std::ostream *os) { *os << "n " << c.n << ", block " << c.block; }

class FdafSteadyState : public testing::TestWithParam<steady_case> {};

// Converged at the echo default, with near-end noise 30 dB below the echo
// and far-end pauses that let the engine hear it: the residual echo over
// the last 20 bursts at least 10 dB below that noise. With the leak's floor
// fixed at -25 dB, above such a residual, the steps stayed at the cap and
// their gradient noise held it at 39.7 and 38.2 dB.
TEST_P(FdafSteadyState, ResidualEchoFallsBelowTheNearEndNoise) {
  const steady_case c = GetParam();
  const std::size_t length = 80 * 4800;
  const echo_scene s = make_echo_scene(static_cast<std::size_t>(c.n), length, 17);
  engine f = make_engine(c.n, c.block, 0.5f);
  const std::vector<float> y = process_all(f.get(), s.x, s.d);
  EXPECT_GE(erle_db(s, y, length - 20 * 4800, length), 40.0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, FdafSteadyState,
                         testing::Values(steady_case{512, 64}, steady_case{2048, 128}),
                         [](const testing::TestParamInfo<steady_case> &c) {
                           return "n" + std::to_string(c.param.n) + "_block" + std::to_string(c.param.block);
                         });

struct loud_noise_case {
  sample_count n, block;
  float step;
};

void PrintTo(const loud_noise_case &c, std::ostream *os) {
  *os << "n " << c.n << ", block " << c.block << ", step " << c.step;
}

class FdafLoudNoise : public testing::TestWithParam<loud_noise_case> {};

// Near-end noise 10 dB below the echo, where at step 0.9 NLMS's excess
// error alone (mu / (2 - mu) of the noise) would leave the echo cancelled
// by some 11 dB: the residual echo over the last 20 bursts at least 19 dB
// below the echo, at step 0.9 as at the echo default. With the steps left
// at the cap, where the correlation's bound and the leak held them, step
// 0.9 ended at 13.6 to 16.2 dB (20.6 to 22.9 with the noise's cap).
TEST_P(FdafLoudNoise, StepsFallBelowTheCapWhereTheErrorIsNoise) {
  const loud_noise_case c = GetParam();
  const std::size_t length = 80 * 4800;
  const echo_scene s = make_echo_scene(static_cast<std::size_t>(c.n), length, 23, -10.0);
  engine f = make_engine(c.n, c.block, c.step);
  const std::vector<float> y = process_all(f.get(), s.x, s.d);
  for (float v : y) ASSERT_TRUE(std::isfinite(v));
  const double erle = erle_db(s, y, length - 20 * 4800, length);
  EXPECT_GE(erle, 19.0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, FdafLoudNoise,
                         testing::Values(loud_noise_case{1024, 64, 0.9f}, loud_noise_case{2048, 128, 0.9f},
                                         loud_noise_case{4096, 256, 0.9f}, loud_noise_case{2048, 128, 0.5f}),
                         [](const testing::TestParamInfo<loud_noise_case> &c) {
                           return "n" + std::to_string(c.param.n) + "_block" + std::to_string(c.param.block) +
                                  "_step" + std::to_string(static_cast<int>(c.param.step * 100.0f + 0.5f));
                         });

struct unpaused_case {
  sample_count n, block;
  double pole;  // the far end: white noise through 1 / (1 - pole z^-1)
};

void PrintTo(const unpaused_case &c, std::ostream *os) {
  *os << "n " << c.n << ", block " << c.block << ", pole " << c.pole;
}

class FdafUnpausedInput : public testing::TestWithParam<unpaused_case> {};

// A far end that never pauses (white or AR(1) noise, as system
// identification drives a canceller) through a room of decaying noise,
// near-end noise 30 dB below the echo: the engine never hears that noise
// alone. Converged at the echo default, the residual echo over the last
// quarter must still fall below the noise, at least 38 dB below the echo,
// as where pauses let the noise be heard. With the leak's floor held at
// -25 dB for want of a pause the steps stayed near the cap and their
// gradient noise held the residual at 35.2, 35.2 and 36.7 dB (38.4, 39.9
// and 38.9 with the floor from the leak measured once the error is steady).
TEST_P(FdafUnpausedInput, ResidualEchoFallsBelowTheNearEndNoise) {
  const unpaused_case c = GetParam();
  const auto n = static_cast<std::size_t>(c.n);
  const std::size_t length = 1 << 20;
  std::mt19937 gen(31);
  std::normal_distribution<double> g(0.0, 1.0);
  echo_scene s;
  s.x.resize(length);
  double prev = 0.0;
  for (float &v : s.x) v = static_cast<float>(0.1 * (prev = c.pole * prev + g(gen)));
  s.room.resize(n);
  double energy = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    s.room[k] = static_cast<float>(g(gen) * std::exp(-6.9 * static_cast<double>(k) / static_cast<double>(n)));
    energy += static_cast<double>(s.room[k]) * s.room[k];
  }
  for (float &h : s.room) h = static_cast<float>(h / std::sqrt(energy));
  s.echo = fir_reference(s.room, s.x);
  for (float e : s.echo) s.echo_power += static_cast<double>(e) * e;
  s.echo_power /= static_cast<double>(length);
  std::normal_distribution<double> noise(0.0, std::sqrt(s.echo_power * 1e-3));
  s.d.resize(length);
  for (std::size_t t = 0; t < length; ++t) s.d[t] = static_cast<float>(s.echo[t] + noise(gen));
  engine f = make_engine(c.n, c.block, 0.5f);
  const std::vector<float> y = process_all(f.get(), s.x, s.d);
  const double erle = erle_db(s, y, length - length / 4, length);
  EXPECT_GE(erle, 38.0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, FdafUnpausedInput,
                         testing::Values(unpaused_case{512, 64, 0.0}, unpaused_case{1024, 128, 0.0},
                                         unpaused_case{1024, 64, 0.9}),
                         [](const testing::TestParamInfo<unpaused_case> &c) {
                           return "n" + std::to_string(c.param.n) + "_block" + std::to_string(c.param.block) +
                                  (c.param.pole > 0.0 ? "_ar1" : "_white");
                         });

struct saturation_case {
  float step;
  sample_count block;
  double rail;    // the microphone's rails at this many times the echo's rms
  double within;  // dB below the run with an unclipped microphone allowed
};

void PrintTo(const saturation_case &c, std::ostream *os) {
  *os << "step " << c.step << ", block " << c.block << ", rails at " << c.rail << " rms";
}

class FdafSaturatedMicrophone : public testing::TestWithParam<saturation_case> {};

// A microphone driven past its converter's range: d held at its rails
// (16-bit style, the positive rail one step short of the negative one's
// magnitude) wherever the echo's peaks cross them: 8% of the bursts'
// samples at rails 2.5 times the echo's rms, 20% at 1.8 times. The echo
// itself is linear in x, so the filter must learn it from the samples
// inside the rails: over the last bursts, close to the same run with an
// unclipped microphone (the samples left, chosen by d's size, bias the
// taps: 0.4 to 0.5 dB lower at 2.5 times, 6.3 at 1.8, where blocks of more
// than a quarter at the rails are not learnt from either). Learning from
// the clipped samples' errors held it 19 to 24 dB lower.
TEST_P(FdafSaturatedMicrophone, LearnsTheEchoFromTheSamplesWithinTheRails) {
  const saturation_case c = GetParam();
  const sample_count n = 512;
  const std::size_t length = 60 * 4800;
  const echo_scene s = make_echo_scene(static_cast<std::size_t>(n), length, 23);
  const auto high = static_cast<float>(c.rail * std::sqrt(s.echo_power));
  const float low = -high * (1.0f + 1.0f / 32768.0f);
  std::vector<float> clipped = s.d;
  std::size_t at_rails = 0;
  for (float &v : clipped) {
    at_rails += v >= high || v <= low;
    v = std::clamp(v, low, high);
  }
  const double share = static_cast<double>(at_rails) / (0.5 * static_cast<double>(length));
  ASSERT_GT(share, 0.02);
  engine plain = make_engine(n, c.block, c.step);
  engine saturated = make_engine(n, c.block, c.step);
  const std::vector<float> y0 = process_all(plain.get(), s.x, s.d);
  const std::vector<float> y = process_all(saturated.get(), s.x, clipped);
  for (float v : y) ASSERT_TRUE(std::isfinite(v));
  const std::size_t from = length - 10 * 4800;
  EXPECT_GE(erle_db(s, y, from, length), erle_db(s, y0, from, length) - c.within);
}

// A near-end talker on a saturated microphone, which clips more while both
// speak: the samples within the rails are then those where the talker
// opposes the echo, their error correlates with the output, and the
// double-talk detector lets the talker in. The far end's bursts after the
// talk must be cancelled within 3 dB of the same run without the talker,
// itself 30 dB or more (39 to 41; 19 learning from the clipped samples).
// Learning from every block's samples within the rails, the talker pulled
// the taps off (or was read as a changed echo path): 16 to 19 dB there.
TEST(FdafSaturatedMicrophone, TalkerIsNotLetIn) {
  const sample_count n = 512, block = 64;
  const std::size_t length = 60 * 4800, talk_from = 30 * 4800, talk_to = 40 * 4800;
  const echo_scene s = make_echo_scene(static_cast<std::size_t>(n), length, 29);
  struct {
    double level, rail;  // the talker's and the rails' level over the echo's rms
  } cases[] = {{1.0, 1.8}, {2.0, 2.5}};
  for (const auto &c : cases) {
    SCOPED_TRACE("talker at " + std::to_string(c.level) + ", rails at " + std::to_string(c.rail));
    const std::vector<float> talking = with_talker(s, talk_from, talk_to, 30, [&](std::size_t t) {
      return (t / 3000) % 3 != 2 ? c.level : 0.0;  // bursts with pauses
    });
    const auto high = static_cast<float>(c.rail * std::sqrt(s.echo_power));
    const float low = -high * (1.0f + 1.0f / 32768.0f);
    auto clip = [&](std::vector<float> v) {
      for (float &u : v) u = std::clamp(u, low, high);
      return v;
    };
    engine quiet = make_engine(n, block, 0.5f);
    engine talked = make_engine(n, block, 0.5f);
    const std::vector<float> y0 = process_all(quiet.get(), s.x, clip(s.d));
    const std::vector<float> y = process_all(talked.get(), s.x, clip(talking));
    const std::size_t after = talk_to + 4 * 4800;
    EXPECT_GE(erle_db(s, y0, talk_to, after), 30.0);
    EXPECT_GE(erle_db(s, y, talk_to, after), erle_db(s, y0, talk_to, after) - 3.0);
  }
}

// A desired signal of a few levels repeats its extremes without clipping:
// a constant, and a binary sequence through a gain of 2 and a delay. The
// taps must reach the system's within 1e-3 (taken for rails, every sample
// of the constant was left out after the third and its tap stopped at
// 1.984; the binary sequence's blocks were never learnt from).
TEST(FdafSaturatedMicrophone, LevelsAreNoRails) {
  const sample_count n = 8, block = 4;
  const std::size_t length = 4000;
  std::mt19937 gen(31);
  std::vector<float> binary(length), constant(length, 1.0f);
  for (float &v : binary) v = gen() % 2 == 0 ? -1.0f : 1.0f;
  for (const std::vector<float> *x : {&constant, &binary}) {
    SCOPED_TRACE(x == &constant ? "constant" : "binary");
    const std::size_t delay = x == &constant ? 0 : 3;
    std::vector<float> d(length, 0.0f);
    for (std::size_t t = delay; t < length; ++t) d[t] = 2.0f * (*x)[t - delay];
    engine f = make_engine(n, block, 0.5f);
    process_all(f.get(), *x, d);
    const std::vector<float> w = coefficients(f.get(), n);
    if (x == &constant) {
      double sum = 0.0;  // a constant tells only the taps' sum
      for (float v : w) sum += v;
      EXPECT_NEAR(sum, 2.0, 1e-3);
    } else {
      for (std::size_t k = 0; k < w.size(); ++k) EXPECT_NEAR(w[k], k == delay ? 2.0 : 0.0, 1e-3) << "tap " << k;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rails, FdafSaturatedMicrophone,
                         testing::Values(saturation_case{0.5f, 64, 2.5, 3.0},
                                         saturation_case{0.5f, 256, 1.8, 8.0},
                                         saturation_case{0.9f, 128, 2.5, 3.0}),
                         [](const testing::TestParamInfo<saturation_case> &c) {
                           return "step" + std::to_string(static_cast<int>(c.param.step * 100.0f + 0.5f)) +
                                  "_block" + std::to_string(c.param.block) + "_rails" +
                                  std::to_string(static_cast<int>(c.param.rail * 10.0 + 0.5)) + "tenths";
                         });

double misalignment_db(keltra_fdaf *f, const std::vector<float> &room) {
  const std::vector<float> w = coefficients(f, static_cast<sample_count>(room.size()));
  double miss = 0.0;
  for (std::size_t k = 0; k < w.size(); ++k) {
    const double e = static_cast<double>(w[k]) - room[k];
    miss += e * e;
  }
  return 10.0 * std::log10(miss);
}

// Double talk: once the filter has converged, a near-end talker (its own
// coloured bursts, as loud as the echo) speaks for a while. Learning from
// that error would pull the taps off the room; at the end of the talk they
// must be within 3 dB of where the same run without the talker has them,
// at the echo default and at the largest stable step.
TEST(FdafDoubleTalk, NearEndTalkerDoesNotPullTheFilterOff) {
  const sample_count n = 512, block = 64;
  const std::size_t length = 40 * 4800, talk_from = 24 * 4800, talk_to = 36 * 4800;
  const echo_scene s = make_echo_scene(static_cast<std::size_t>(n), length, 9);
  const std::vector<float> talking = with_talker(s, talk_from, talk_to, 10, [](std::size_t t) {
    return (t / 3000) % 3 != 2 ? 1.3 : 0.0;  // bursts with pauses
  });
  for (float step : {0.5f, 0.9f}) {
    SCOPED_TRACE("step " + std::to_string(step));
    engine quiet = make_engine(n, block, step);
    engine talked = make_engine(n, block, step);
    const std::vector<float> head(s.x.begin(), s.x.begin() + static_cast<std::ptrdiff_t>(talk_to));
    process_all(quiet.get(), head, std::vector<float>(s.d.begin(), s.d.begin() + static_cast<std::ptrdiff_t>(talk_to)));
    const std::vector<float> y = process_all(talked.get(), head, std::vector<float>(talking.begin(), talking.begin() + static_cast<std::ptrdiff_t>(talk_to)));
    for (float v : y) ASSERT_TRUE(std::isfinite(v));
    const double before = misalignment_db(quiet.get(), s.room);
    EXPECT_LE(before, -10.0);
    EXPECT_LE(misalignment_db(talked.get(), s.room), before + 3.0);
  }
}

// The talk's end at a far-end pause: a filter settled below the near-end
// noise hears a talker, as loud as the echo, whose last burst fades out
// just as the far end pauses. The far end's bursts after the talk must be
// cancelled within 1.8 dB of the same run without the talker (room for the
// rounding of other vector kernels). Taken into
// the error power trend the leak is regressed against, the talker's blocks
// left that trend falling after the talk, the far end's falls in output
// power read as echo, and the leak and steps raised by them cost 2.6 dB
// here (2.0 to 2.6 over other seeds; 1.0 to 1.3 with the talker's blocks
// left out of the leak's measurement).
TEST(FdafDoubleTalk, TalkFadingIntoAPauseLeavesASettledFilterSettled) {
  const sample_count n = 2048, block = 128;
  const std::size_t burst = 4800, length = 100 * burst;
  const std::size_t talk_from = 80 * burst, talk_to = 88 * burst;  // a far-end pause from talk_to on
  const echo_scene s = make_echo_scene(static_cast<std::size_t>(n), length, 24);
  const std::vector<float> talking = with_talker(s, talk_from, talk_to, 25, [&](std::size_t t) {
    // the last burst fades out by 60 dB
    return t + burst < talk_to
               ? 1.0
               : std::pow(1e-3, static_cast<double>(t + burst - talk_to) / static_cast<double>(burst));
  });
  engine quiet = make_engine(n, block, 0.5f);
  engine talked = make_engine(n, block, 0.5f);
  const std::vector<float> yq = process_all(quiet.get(), s.x, s.d);
  const std::vector<float> yt = process_all(talked.get(), s.x, talking);
  const std::size_t from = talk_to + burst, to = talk_to + 9 * burst;
  const double settled = erle_db(s, yq, from, to);
  EXPECT_GE(settled, 40.0);
  EXPECT_GE(erle_db(s, yt, from, to), settled - 1.8);
}

struct loud_talker_case {
  sample_count n, block;
  unsigned seed;
};

void PrintTo(const loud_talker_case &c, std::ostream *os) {
  *os << "n " << c.n << ", block " << c.block << ", seed " << c.seed;
}

class FdafLoudTalker : public testing::TestWithParam<loud_talker_case> {};

// A near-end talker 12 dB louder than the echo, in bursts, starting in a
// far-end pause while the room's tail still rings: in small blocks its
// first blocks correlate with the output by chance, and taken as echo (a
// full step, the leak's floor fed the talker's error) they cost some 30 dB
// for good. The second after the talk must be cancelled within 3 dB of the
// same run without the talker.
TEST_P(FdafLoudTalker, FirstBlocksOfALoudTalkerAreNotLearnt) {
  const loud_talker_case c = GetParam();
  const std::size_t burst = 4800, length = 60 * burst;
  const std::size_t talk_from = 30 * burst, talk_to = 42 * burst;
  const echo_scene s = make_echo_scene(static_cast<std::size_t>(c.n), length, c.seed);
  const std::vector<float> talking = with_talker(s, talk_from, talk_to, c.seed + 1, [](std::size_t t) {
    return (t / 3000) % 3 != 2 ? 2.0 : 0.0;  // about 12 dB above the echo
  });
  engine quiet = make_engine(c.n, c.block, 0.5f);
  engine talked = make_engine(c.n, c.block, 0.5f);
  const std::vector<float> yq = process_all(quiet.get(), s.x, s.d);
  const std::vector<float> yt = process_all(talked.get(), s.x, talking);
  const std::size_t from = talk_to + 16000, to = talk_to + 48000;
  const double settled = erle_db(s, yq, from, to);
  EXPECT_GE(settled, 30.0);
  EXPECT_GE(erle_db(s, yt, from, to), settled - 3.0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, FdafLoudTalker,
                         testing::Values(loud_talker_case{512, 64, 3}, loud_talker_case{1024, 32, 9}),
                         [](const testing::TestParamInfo<loud_talker_case> &c) {
                           return "n" + std::to_string(c.param.n) + "_block" + std::to_string(c.param.block);
                         });

// set_step 0 freezes the taps; set_coefficients loads taps that then make
// the output (checked against the FIR they describe); both refuse bad
// arguments with EINVAL and change nothing.
TEST(FdafControls, FreezeLoadAndRefuse) {
  const sample_count n = 300, block = 64;
  const std::vector<float> x = uniform_noise(64 * 40, 11);
  std::vector<float> h = uniform_noise(static_cast<std::size_t>(n), 12, 0.1f);
  const std::vector<float> d = fir_reference(h, x);
  engine f = make_engine(n, block, 0.5f);
  ASSERT_EQ(keltra_fdaf_set_coefficients(f.get(), h.data()), 0);
  ASSERT_EQ(keltra_fdaf_set_step(f.get(), 0.0f), 0);
  const std::vector<float> y = process_all(f.get(), x, uniform_noise(x.size(), 13));
  double worst = 0.0;
  for (std::size_t t = 0; t < x.size(); ++t)
    worst = std::max(worst, std::fabs(static_cast<double>(y[t]) - d[t]));
  EXPECT_LE(worst, 1e-5);  // the loaded FIR, untouched by an unrelated d
  const std::vector<float> kept = coefficients(f.get(), n);
  for (std::size_t k = 0; k < kept.size(); ++k) EXPECT_NEAR(kept[k], h[k], 1e-6f);

  std::vector<float> bad = h;
  bad[7] = std::numeric_limits<float>::quiet_NaN();
  for (float step : {-0.1f, 1.0f, std::numeric_limits<float>::quiet_NaN()}) {
    errno = 0;
    EXPECT_EQ(keltra_fdaf_set_step(f.get(), step), -1);
    EXPECT_EQ(errno, EINVAL);
  }
  errno = 0;
  EXPECT_EQ(keltra_fdaf_set_coefficients(f.get(), bad.data()), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(keltra_fdaf_set_coefficients(f.get(), nullptr), -1);
  EXPECT_EQ(keltra_fdaf_set_coefficients(nullptr, h.data()), -1);
  EXPECT_EQ(keltra_fdaf_set_step(nullptr, 0.1f), -1);
  const std::vector<float> after = coefficients(f.get(), n);
  EXPECT_EQ(after, kept);
  // still frozen: the refused steps changed nothing
  const std::vector<float> y2 = process_all(f.get(), x, uniform_noise(x.size(), 14));
  EXPECT_EQ(coefficients(f.get(), n), kept);
}

}  // namespace

namespace {

struct path_change_case {
  const char *name;
  bool restart;  // the caller loads zero taps at the change
};

void PrintTo(const path_change_case &c, std::ostream *os) { *os << c.name; }

class FdafPathChange : public testing::TestWithParam<path_change_case> {};

// The echo path changes once the filter has converged: the filter must
// learn the new one, whether it goes on from the old taps or the caller
// starts it over from zero taps (a filter whose output is silent gives the
// learning-rate control no echo to measure: it must not stay at zero).
TEST_P(FdafPathChange, LearnsTheNewPath) {
  const path_change_case c = GetParam();
  const sample_count n = 512, block = 64;
  const std::size_t length = 40 * 4800, change = 20 * 4800;
  const echo_scene s = make_echo_scene(static_cast<std::size_t>(n), length, 21);
  const std::vector<float> room = make_echo_scene(static_cast<std::size_t>(n), 4800, 22).room;
  const std::vector<float> echo = fir_reference(room, s.x);
  std::vector<float> d = s.d;
  for (std::size_t t = change; t < length; ++t) d[t] = s.d[t] - s.echo[t] + echo[t];
  engine f = make_engine(n, block, 0.5f);
  const auto head = static_cast<std::ptrdiff_t>(change);
  process_all(f.get(), std::vector<float>(s.x.begin(), s.x.begin() + head),
              std::vector<float>(d.begin(), d.begin() + head));
  ASSERT_LE(misalignment_db(f.get(), s.room), -10.0);
  if (c.restart) {
    const std::vector<float> zero(static_cast<std::size_t>(n), 0.0f);
    ASSERT_EQ(keltra_fdaf_set_coefficients(f.get(), zero.data()), 0);
  }
  // Eight bursts later (half of them gaps) the new path is known to -10 dB.
  const auto tail = static_cast<std::ptrdiff_t>(change + 16 * 4800);
  process_all(f.get(), std::vector<float>(s.x.begin() + head, s.x.begin() + tail),
              std::vector<float>(d.begin() + head, d.begin() + tail));
  EXPECT_LE(misalignment_db(f.get(), room), -10.0);
}

INSTANTIATE_TEST_SUITE_P(Ways, FdafPathChange,
                         testing::Values(path_change_case{"GoesOnFromTheOldTaps", false},
                                         path_change_case{"RestartedFromZeroTaps", true}),
                         [](const testing::TestParamInfo<path_change_case> &c) {
                           return std::string(c.param.name);
                         });

}  // namespace

namespace {

// A long room from speech: a path of decaying noise over 64 partitions (its
// energy falling by 60 dB over the filter, as in a room whose RT60 is the
// filter's length), learnt from zero taps and after a change of path. Most
// of such a room's energy lies in its first partitions, and the engine's
// per-partition gains, fitted to the decay of the taps it has learnt, give
// those more of the step: with uniform steps (each partition's update
// scaled alike) the echo is cancelled by under 10 dB at both checkpoints.
TEST(FdafLongRoom, LearnsTheEarlyPartFast) {
  const sample_count n = 4096, block = 64;
  const std::size_t change = 40 * 4800, length = change + 12 * 4800;
  const echo_scene s = make_echo_scene(static_cast<std::size_t>(n), length, 31);
  const std::vector<float> room = make_echo_scene(static_cast<std::size_t>(n), 4800, 32).room;
  const std::vector<float> echo = fir_reference(room, s.x);
  echo_scene changed = s;
  for (std::size_t t = change; t < length; ++t) {
    changed.d[t] = s.d[t] - s.echo[t] + echo[t];
    changed.echo[t] = echo[t];
  }
  engine f = make_engine(n, block, 0.5f);
  const std::vector<float> y = process_all(f.get(), changed.x, changed.d);
  for (float v : y) ASSERT_TRUE(std::isfinite(v));
  // The 6th burst from the start, and the 4th after the change (bursts are
  // the odd stretches of 4800 samples). Uniform steps: 9.2 and 9.2 dB.
  EXPECT_GE(erle_db(changed, y, 11 * 4800, 12 * 4800), 11.0);
  EXPECT_GE(erle_db(changed, y, change + 7 * 4800, change + 8 * 4800), 11.0);
}

}  // namespace

namespace {

struct relearn_case {
  sample_count n, block;
  double found_db;  // the least ERLE over the first burst's second half
};

void PrintTo(const relearn_case &c, std::ostream *os) { *os << "n " << c.n << ", block " << c.block; }

class FdafPathChangeFound : public testing::TestWithParam<relearn_case> {};

constexpr std::size_t kChange = 31 * 4800;

// The scene with the new room from kChange on, made once per filter length
// (the direct sums are most of the test's time).
const echo_scene &changed_scene(sample_count n) {
  static std::map<sample_count, echo_scene> made;
  const auto found = made.find(n);
  if (found != made.end()) return found->second;
  const std::size_t taps = static_cast<std::size_t>(n), length = kChange + 5 * 4800;
  echo_scene s = make_echo_scene(taps, length, 41);
  const std::vector<float> room = make_echo_scene(taps, 4800, 42).room;
  for (std::size_t t = kChange; t < length; ++t) {
    double echo = 0.0;
    for (std::size_t k = 0; k < taps; ++k) echo += static_cast<double>(room[k]) * s.x[t - k];
    s.d[t] += static_cast<float>(echo - s.echo[t]);
    s.echo[t] = static_cast<float>(echo);
  }
  return made.emplace(n, std::move(s)).first->second;
}

// A converged filter meets a new echo path (another room of the same
// decay, at the start of a burst). The old taps then make an output the
// microphone no longer holds; the engine finds that and learns the new
// path from zero taps, growing from its first partitions. Going on from
// the old taps, the filter first has to unlearn them.
TEST_P(FdafPathChangeFound, LearntAgainWithinThreeBursts) {
  const relearn_case c = GetParam();
  const std::size_t change = kChange;
  const echo_scene &changed = changed_scene(c.n);
  engine f = make_engine(c.n, c.block, 0.5f);
  const std::vector<float> y = process_all(f.get(), changed.x, changed.d);
  for (float v : y) ASSERT_TRUE(std::isfinite(v));
  EXPECT_GE(erle_db(changed, y, change - 2 * 4800, change), 25.0);  // converged before
  // The first burst's second half: the change is found some blocks after
  // it, and those blocks are learnt again at once from the new zero taps
  // (9.2 to 22.8 dB; learnt from the blocks after the restart only, 3.7
  // to 16.9).
  EXPECT_GE(erle_db(changed, y, change + 2400, change + 4800), c.found_db);
  // The second and third bursts after the change (the odd stretches of
  // 4800 samples). Going on from the old taps: 1.1 and 4.7 dB at most.
  EXPECT_GE(erle_db(changed, y, change + 2 * 4800, change + 3 * 4800), 8.0);
  EXPECT_GE(erle_db(changed, y, change + 4 * 4800, change + 5 * 4800), 14.0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, FdafPathChangeFound,
                         testing::Values(relearn_case{512, 64, 20.0}, relearn_case{2048, 64, 9.0},
                                         relearn_case{4096, 64, 7.5}, relearn_case{4096, 128, 7.5}),
                         [](const testing::TestParamInfo<relearn_case> &c) {
                           return "n" + std::to_string(c.param.n) + "_block" + std::to_string(c.param.block);
                         });

}  // namespace
