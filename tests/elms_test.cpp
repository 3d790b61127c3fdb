// The exact LMS engine against the ring pair (keltra_fir + keltra_lms) that
// defines its recurrence, on the same data: outputs and final weights agree
// within float rounding for any team size and any split of the stream into
// calls. Plus the engine's life cycle: reset, errors, the team's threads.
#include <keltra/elms.h>
#include <keltra/keltra.h>

#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <dirent.h>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using floats = std::vector<float>;

// A system to identify: d is a short FIR of x plus a little noise, x is
// uniform in [-1, 1] (variance 1/3).
struct signals {
  floats x, d;
};

signals make_signals(std::size_t length, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  signals s{floats(length), floats(length)};
  for (float &v : s.x) v = uniform(gen);
  for (std::size_t t = 0; t < length; ++t) {
    const float x1 = t >= 1 ? s.x[t - 1] : 0.0f;
    const float x2 = t >= 2 ? s.x[t - 2] : 0.0f;
    s.d[t] = 0.8f * x1 - 0.3f * x2 + 0.05f * uniform(gen);
  }
  return s;
}

// The recurrence as the adaptive program runs it through the ring kernels,
// with the step formed as the engine documents it.
struct ring_run {
  floats y, coef;
  double max_weighted_sum = 0.0;  // max over t of sum_k |w_k| |x[t-k]|
};

ring_run run_ring_pair(const signals &s, sample_count n, float mu) {
  ring_run r{floats(s.x.size()), floats(static_cast<std::size_t>(n))};
  floats ring(2 * static_cast<std::size_t>(n));
  sample_count pos = 0;
  for (std::size_t t = 0; t < s.x.size(); ++t) {
    const float y = keltra_fir(s.x[t], ring.data(), r.coef.data(), n, &pos);
    const float step = static_cast<float>(static_cast<double>(s.d[t] - y) * static_cast<double>(mu));
    const float *window = ring.data() + (pos + 1) % n;  // newest first
    double weighted = 0.0;
    for (sample_count k = 0; k < n; ++k) weighted += std::fabs(r.coef[k] * window[k]);
    r.max_weighted_sum = std::max(r.max_weighted_sum, weighted);
    keltra_lms(r.coef.data(), step, ring.data(), n, pos);
    r.y[t] = y;
  }
  return r;
}

// Feeds the engine in calls of the sizes in `split`, cycling through them.
floats run_engine(keltra_elms *f, const signals &s, const std::vector<sample_count> &split) {
  floats y(s.x.size(), std::numeric_limits<float>::quiet_NaN());
  std::size_t at = 0;
  for (std::size_t call = 0; at < s.x.size(); ++call) {
    const auto count = std::min<std::size_t>(static_cast<std::size_t>(split[call % split.size()]),
                                             s.x.size() - at);
    keltra_elms_process(s.x.data() + at, s.d.data() + at, y.data() + at,
                        static_cast<sample_count>(count), f);
    at += count;
  }
  return y;
}

floats coefficients_of(keltra_elms *f, sample_count n) {
  floats coef(static_cast<std::size_t>(n), std::numeric_limits<float>::quiet_NaN());
  keltra_elms_coefficients(coef.data(), f);
  return coef;
}

// Two float implementations of the recurrence part by the rounding of one
// n-term dot product per output plus what T rounded weight updates add to
// it. Rounding errors of long sums add up like a random walk (the
// probabilistic bound lambda sqrt(m) eps of Higham and Mary, here lambda = 4),
// so outputs may part by 4 sqrt(n + T) eps S, S the largest sum of
// |w_k x[t-k]|. The weights part by their own T roundings plus mu times the
// output differences carried along the input (|x| <= 1).
void expect_matches_ring_pair(const signals &s, sample_count n, float mu, const floats &y,
                              const floats &coef, const std::string &what) {
  const ring_run ref = run_ring_pair(s, n, mu);
  const double T = static_cast<double>(s.x.size());
  const double eps = FLT_EPSILON;
  const double lambda = 4.0;
  const double tol_y = lambda * std::sqrt(static_cast<double>(n) + T) * eps *
                       std::max(ref.max_weighted_sum, 1.0);
  double max_w = 0.0;
  for (float w : ref.coef) max_w = std::max(max_w, static_cast<double>(std::fabs(w)));
  const double tol_w = lambda * std::sqrt(T) * eps * std::max(max_w, 1e-3) +
                       static_cast<double>(mu) * std::sqrt(T) * tol_y;

  double worst_y = 0.0, worst_w = 0.0;
  for (std::size_t t = 0; t < y.size(); ++t)
    worst_y = std::max(worst_y, std::fabs(static_cast<double>(y[t]) - ref.y[t]));
  for (std::size_t k = 0; k < coef.size(); ++k)
    worst_w = std::max(worst_w, std::fabs(static_cast<double>(coef[k]) - ref.coef[k]));
  EXPECT_LE(worst_y, tol_y) << what << ": outputs";  // NaN fails too
  EXPECT_LE(worst_w, tol_w) << what << ": weights";
}

struct agreement_case {
  sample_count n;
  double load;  // mu * n * variance of x: 0.5 adapts hard, 0.05 gently
  int threads;
  std::vector<sample_count> split;
  std::size_t length;
};

std::string describe(const agreement_case &c) {
  std::string s = "n=" + std::to_string(c.n) + " load=" + std::to_string(c.load) +
                  " threads=" + std::to_string(c.threads) + " split=";
  for (sample_count part : c.split) s += std::to_string(part) + ",";
  return s;
}

void PrintTo(const agreement_case &c, std::ostream *os) {
  *os << describe(c) << " length=" << c.length;
}

std::string case_name(const testing::TestParamInfo<agreement_case> &info) {
  const agreement_case &c = info.param;
  std::string s = "n" + std::to_string(c.n) + "_load" +
                  std::to_string(static_cast<int>(c.load * 100.0 + 0.5)) + "pct_threads" +
                  std::to_string(c.threads) + "_calls";
  for (sample_count part : c.split) s += "_" + std::to_string(part);
  return s + "_length" + std::to_string(c.length);
}

float mu_for(const agreement_case &c) {
  return static_cast<float>(c.load / (static_cast<double>(c.n) / 3.0));
}

class AgreesWithRingPair : public testing::TestWithParam<agreement_case> {};

TEST_P(AgreesWithRingPair, OutputsAndWeights) {
  const agreement_case &c = GetParam();
  const signals s = make_signals(c.length, static_cast<unsigned>(c.n * 7 + c.threads));
  const float mu = mu_for(c);
  keltra_elms *f = keltra_elms_create(c.n, mu, c.threads);
  ASSERT_NE(f, nullptr) << describe(c);
  const floats y = run_engine(f, s, c.split);
  expect_matches_ring_pair(s, c.n, mu, y, coefficients_of(f, c.n), describe(c));
  keltra_elms_destroy(f);
}

// Blocks are 8 or 16 samples depending on the processor, so 16 is one or two
// whole blocks and 7 never is; 64 is many blocks; the ragged split mixes
// single samples, part blocks, whole blocks and blocks plus a rest.
const std::vector<sample_count> kOne{1}, kSeven{7}, kBlock{16}, kMany{64}, kWhole{1 << 20},
    kRagged{3, 16, 1, 40, 9, 2, 33, 17};

INSTANTIATE_TEST_SUITE_P(
    Table, AgreesWithRingPair,
    testing::Values(
        // one tap: no history to speak of, but a block still corrects itself
        agreement_case{1, 0.5, 1, kOne, 300}, agreement_case{1, 0.5, 2, kRagged, 300},
        // fewer taps than a block, and more threads than 16-tap slices
        agreement_case{5, 0.5, 8, kSeven, 400}, agreement_case{5, 0.05, 1, kBlock, 400},
        agreement_case{16, 0.5, 2, kOne, 400}, agreement_case{16, 0.5, 1, kWhole, 400},
        // a tail past the vector width, several slices
        agreement_case{100, 0.5, 8, kRagged, 600}, agreement_case{100, 0.05, 2, kMany, 600},
        agreement_case{1000, 0.5, 1, kRagged, 1500}, agreement_case{1000, 0.5, 2, kSeven, 1500},
        agreement_case{1000, 0.05, 8, kWhole, 1500},
        // streams longer than the engine takes in one go (it slides its
        // history), in small calls and in one call; an odd tap count
        agreement_case{4099, 0.5, 8, kMany, 70000}, agreement_case{300, 0.5, 2, kWhole, 140000},
        agreement_case{4099, 0.5, 2, kBlock, 3000}, agreement_case{4099, 0.05, 1, kOne, 3000},
        // long enough for the autocorrelation to be summed afresh
        agreement_case{16, 0.5, 1, kWhole, 1100000}),
    case_name);

// Eight threads confined to two cores: the members that run share the
// slices of the others instead of taking turns on the cores, and the sums
// come out the same, bit for bit, as with every member running.
TEST(ElmsOversubscribed, EightThreadsOnTwoCoresFinishAndAgree) {
  cpu_set_t original;
  ASSERT_EQ(sched_getaffinity(0, sizeof original, &original), 0);
  cpu_set_t two;
  CPU_ZERO(&two);
  int chosen = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && chosen < 2; ++cpu) {
    if (CPU_ISSET(cpu, &original)) {
      CPU_SET(cpu, &two);
      ++chosen;
    }
  }
  if (chosen < 2 || sched_setaffinity(0, sizeof two, &two) != 0)
    GTEST_SKIP() << "cannot confine this thread to two cores";

  const sample_count n = 2000;
  const agreement_case c{n, 0.5, 8, kRagged, 3000};
  const signals s = make_signals(c.length, 99);
  // The workers inherit the creating thread's cores.
  keltra_elms *confined = keltra_elms_create(n, mu_for(c), 8);
  floats y_confined, coef_confined;
  if (confined != nullptr) {
    y_confined = run_engine(confined, s, c.split);
    coef_confined = coefficients_of(confined, n);
    keltra_elms_destroy(confined);
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof original, &original), 0);
  ASSERT_FALSE(y_confined.empty()) << "no engine on two cores";
  expect_matches_ring_pair(s, n, mu_for(c), y_confined, coef_confined, "oversubscribed");

  keltra_elms *free_to_spread = keltra_elms_create(n, mu_for(c), 8);
  ASSERT_NE(free_to_spread, nullptr);
  EXPECT_EQ(run_engine(free_to_spread, s, c.split), y_confined);
  EXPECT_EQ(coefficients_of(free_to_spread, n), coef_confined);
  keltra_elms_destroy(free_to_spread);
}

TEST(ElmsReset, StartsOverAsIfNew) {
  const sample_count n = 300;
  const signals first = make_signals(1000, 1), second = make_signals(700, 2);
  const float mu = 0.5f / (n / 3.0f);
  for (int threads : {1, 2}) {
    keltra_elms *used = keltra_elms_create(n, mu, threads);
    keltra_elms *fresh = keltra_elms_create(n, mu, threads);
    ASSERT_NE(used, nullptr);
    ASSERT_NE(fresh, nullptr);
    run_engine(used, first, kSeven);  // ends mid-block, with an update pending
    keltra_elms_reset(used);
    EXPECT_EQ(coefficients_of(used, n), floats(n, 0.0f)) << threads << " threads";
    // Same arithmetic from the same state: the same bits.
    EXPECT_EQ(run_engine(used, second, kRagged), run_engine(fresh, second, kRagged))
        << threads << " threads";
    EXPECT_EQ(coefficients_of(used, n), coefficients_of(fresh, n)) << threads << " threads";
    keltra_elms_destroy(used);
    keltra_elms_destroy(fresh);
  }
}

int thread_count() {
  int count = 0;
  if (DIR *dir = opendir("/proc/self/task")) {
    while (dirent *entry = readdir(dir)) count += entry->d_name[0] != '.';
    closedir(dir);
  }
  return count;
}

TEST(ElmsErrors, RefusesBadArgumentsWithEinval) {
  struct bad {
    sample_count n;
    float mu;
    int threads;
  };
  const float inf = std::numeric_limits<float>::infinity();
  for (const bad &b : {bad{0, 1e-3f, 1}, bad{-5, 1e-3f, 1}, bad{(sample_count{1} << 40) + 1, 1e-3f, 1},
                       bad{10, std::numeric_limits<float>::quiet_NaN(), 1}, bad{10, inf, 1},
                       bad{10, -inf, 2}, bad{10, 1e-3f, -1}, bad{10, 1e-3f, 257}}) {
    errno = 0;
    EXPECT_EQ(keltra_elms_create(b.n, b.mu, b.threads), nullptr) << b.n << " " << b.threads;
    EXPECT_EQ(errno, EINVAL) << b.n << " " << b.mu << " " << b.threads;
  }
}

// Refused before any allocation (which a sanitizer would abort on).
TEST(ElmsErrors, ReportsMemoryItCannotHaveAsEnomem) {
  const int before = thread_count();
  errno = 0;
  EXPECT_EQ(keltra_elms_create(sample_count{1} << 40, 1e-9f, 4), nullptr);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(thread_count(), before);
}

// Bad arguments are refused with EINVAL and change nothing; a count of 0 is
// a valid call that does nothing.
TEST(ElmsErrors, BadArgumentsAreRefusedAndChangeNothing) {
  errno = 0;
  EXPECT_EQ(keltra_elms_process(nullptr, nullptr, nullptr, 5, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(keltra_elms_coefficients(nullptr, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  keltra_elms_reset(nullptr);
  keltra_elms_destroy(nullptr);

  const sample_count n = 4;
  keltra_elms *f = keltra_elms_create(n, 0.1f, 2);
  ASSERT_NE(f, nullptr);
  const float x[3] = {1.0f, 2.0f, 3.0f};
  float y[3] = {7.0f, 7.0f, 7.0f};
  struct bad_call {
    const float *x, *d;
    float *y;
    sample_count count;
  };
  for (const bad_call &c : {bad_call{nullptr, x, y, 3}, bad_call{x, nullptr, y, 3},
                            bad_call{x, x, nullptr, 3}, bad_call{x, x, y, -3}}) {
    errno = 0;
    EXPECT_EQ(keltra_elms_process(c.x, c.d, c.y, c.count, f), -1);
    EXPECT_EQ(errno, EINVAL);
  }
  EXPECT_EQ(keltra_elms_process(x, x, y, 0, f), 0);
  EXPECT_EQ(keltra_elms_process(nullptr, nullptr, nullptr, 0, f), 0);
  errno = 0;
  EXPECT_EQ(keltra_elms_coefficients(nullptr, f), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(y[0], 7.0f);
  EXPECT_EQ(coefficients_of(f, n), floats(n, 0.0f));  // nothing was taken in
  keltra_elms_destroy(f);
}

TEST(ElmsThreads, TeamIsStartedAsAskedAndJoinedAtDestroy) {
  // ThreadSanitizer starts a thread of its own with the process's second:
  // let that happen before counting.
  std::thread([] {}).join();
  const int before = thread_count();
  keltra_elms *eight = keltra_elms_create(100, 1e-3f, 8);
  keltra_elms *one = keltra_elms_create(100, 1e-3f, 1);
  keltra_elms *automatic = keltra_elms_create(100, 1e-3f, 0);  // too few taps to share
  ASSERT_NE(eight, nullptr);
  ASSERT_NE(one, nullptr);
  ASSERT_NE(automatic, nullptr);
  EXPECT_EQ(thread_count(), before + 7);
  keltra_elms_destroy(eight);
  keltra_elms_destroy(one);
  keltra_elms_destroy(automatic);
  EXPECT_EQ(thread_count(), before);
}

// Eight engines, each with its own team, run at once from eight threads and
// each gives what its ring pair gives.
TEST(ElmsThreads, EightEnginesAtOnce) {
  const sample_count n = 500;
  const float mu = 0.3f / (n / 3.0f);
  std::vector<signals> data;
  std::vector<floats> y(8), coef(8);
  for (unsigned i = 0; i < 8; ++i) data.push_back(make_signals(1200, 100 + i));
  std::vector<std::thread> runners;
  for (int i = 0; i < 8; ++i) {
    runners.emplace_back([&, i] {
      keltra_elms *f = keltra_elms_create(n, mu, 2);
      if (f == nullptr) return;
      y[i] = run_engine(f, data[i], kRagged);
      coef[i] = coefficients_of(f, n);
      keltra_elms_destroy(f);
    });
  }
  for (std::thread &t : runners) t.join();
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(y[i].size(), data[i].x.size()) << "engine " << i << " was not created";
    expect_matches_ring_pair(data[i], n, mu, y[i], coef[i], "engine " + std::to_string(i));
  }
}

}  // namespace
