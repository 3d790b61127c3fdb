// The convolution engine against a double-precision direct sum, fed in every
// way a caller may feed it; its argument checks; NaN recovery; engines in
// several threads at once.
#include <keltra/conv.h>

#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/signals.h"

namespace {

using keltra_test::random_signal;
using keltra_test::direct_sum;


// Checks outputs first .. end of out against the direct sum at enough of
// them to cover every phase of the engine's schedule, at most about 4e7
// multiply-adds (all outputs of short filters; every step-th of long ones).
// The tolerance is 1e-5 of the output RMS: FFT convolution in single
// precision errs by about 1e-6 of it.
void expect_matches_direct_sum(const std::vector<float> &h, const std::vector<float> &x,
                               const std::vector<float> &out, const std::string &what,
                               std::size_t first = 0) {
  ASSERT_EQ(out.size(), x.size());
  const std::size_t budget = 40000000;
  std::size_t step = std::max<std::size_t>(1, h.size() * (x.size() - first) / budget);
  if (step > 1 && step % 2 == 0) ++step;  // odd: visits every phase of a power of two
  std::vector<double> reference;
  std::vector<std::size_t> at;
  double square_sum = 0.0;
  for (std::size_t t = first; t < x.size(); t += step) {
    at.push_back(t);
    reference.push_back(direct_sum(h, x, t));
    square_sum += reference.back() * reference.back();
  }
  const double rms = std::sqrt(square_sum / static_cast<double>(reference.size()));
  const double tolerance = 1e-5 * rms;
  std::size_t failures = 0;
  for (std::size_t i = 0; i < at.size() && failures < 5; ++i) {
    const double error = std::fabs(out[at[i]] - reference[i]);
    if (!(error <= tolerance)) {
      ++failures;
      ADD_FAILURE() << what << ": y[" << at[i] << "] = " << out[at[i]] << ", direct sum "
                    << reference[i] << " (error " << error << " > " << tolerance << ")";
    }
  }
}

struct engine_deleter {
  void operator()(keltra_conv *conv) const { keltra_conv_destroy(conv); }
};
using engine_ptr = std::unique_ptr<keltra_conv, engine_deleter>;

engine_ptr make_engine(const std::vector<float> &h, sample_count block) {
  engine_ptr conv(keltra_conv_create(h.data(), static_cast<sample_count>(h.size()), block));
  EXPECT_NE(conv, nullptr) << "n " << h.size() << " block " << block << " errno " << errno;
  return conv;
}

// How the stream is cut into calls.
enum class feed { ones, blocks, mixed };

// Feeds x through the engine in calls of the given pattern; in place when
// asked. Mixed calls cycle through single samples, odd runs that straddle
// block boundaries, whole blocks (aligned or not) and runs of several blocks.
std::vector<float> run(keltra_conv *conv, const std::vector<float> &x, feed how,
                       std::size_t block, bool in_place) {
  std::vector<float> out(x.size(), -1.0f);
  if (in_place) out = x;
  const std::size_t pattern[] = {1, 3 * block + 5, block, 7, 1, block - 1, 2 * block, block, 13};
  std::size_t t = 0;
  for (std::size_t call = 0; t < x.size(); ++call) {
    std::size_t count = how == feed::ones     ? 1
                        : how == feed::blocks ? block
                                              : pattern[call % (sizeof pattern / sizeof *pattern)];
    count = std::min(count, x.size() - t);
    const float *in = in_place ? out.data() + t : x.data() + t;
    keltra_conv_process(in, out.data() + t, static_cast<sample_count>(count), conv);
    t += count;
  }
  return out;
}

struct conv_case {
  std::size_t n;
  sample_count block;  // 0: the default
  feed how;
};

std::string describe(const conv_case &c) {
  const char *names[] = {"ones", "blocks", "mixed"};
  return "n " + std::to_string(c.n) + " block " + std::to_string(c.block) + " fed in " +
         names[static_cast<int>(c.how)];
}

void PrintTo(const conv_case &c, std::ostream *os) { *os << describe(c); }

class ConvAgainstDirectSum : public ::testing::TestWithParam<conv_case> {};

// Streams of a few times the filter (and of its largest partitions) pass
// every partition's boundary several times with the filter full.
TEST_P(ConvAgainstDirectSum, MatchesDirectSum) {
  const conv_case c = GetParam();
  const std::size_t block = c.block == 0 ? KELTRA_CONV_DEFAULT_BLOCK : c.block;
  const std::vector<float> h = random_signal(c.n, 1);
  const std::size_t length = std::max<std::size_t>(2 * c.n + 4 * block, 9000) + 37;
  const std::vector<float> x = random_signal(length, 2);
  engine_ptr conv = make_engine(h, c.block);
  ASSERT_NE(conv, nullptr);
  expect_matches_direct_sum(h, x, run(conv.get(), x, c.how, block, false), describe(c));
}

// Short filters (no levels: the head alone, in direct form below 128 taps)
// in small and large blocks, whose runs the head takes in groups of outputs
// and one by one; n around each partition size of the default block (64,
// 256, 1024, 4096, 16384: the head ends at 64, the levels at 64 + 3 * 64 =
// 256, 1024, 4096, 16384), the workload's 100000, and other blocks.
INSTANTIATE_TEST_SUITE_P(
    Sizes, ConvAgainstDirectSum,
    ::testing::Values(conv_case{1, 0, feed::mixed}, conv_case{1, 32768, feed::blocks},
                      conv_case{2, 0, feed::ones}, conv_case{7, 4096, feed::mixed},
                      conv_case{16, 16, feed::blocks}, conv_case{31, 16, feed::mixed},
                      conv_case{31, 1024, feed::mixed}, conv_case{33, 0, feed::ones},
                      conv_case{127, 4096, feed::blocks}, conv_case{128, 4096, feed::blocks},
                      conv_case{63, 0, feed::blocks}, conv_case{64, 0, feed::mixed},
                      conv_case{65, 0, feed::ones}, conv_case{255, 0, feed::mixed},
                      conv_case{257, 0, feed::blocks}, conv_case{1023, 0, feed::mixed},
                      conv_case{1025, 0, feed::ones}, conv_case{4095, 0, feed::blocks},
                      conv_case{4097, 0, feed::mixed}, conv_case{16385, 0, feed::mixed},
                      conv_case{100000, 0, feed::mixed}, conv_case{100000, 1024, feed::blocks},
                      conv_case{5000, 16, feed::mixed}, conv_case{5000, 1024, feed::mixed},
                      conv_case{3000, 4096, feed::blocks}, conv_case{70000, 16384, feed::mixed},
                      conv_case{700, 65536, feed::mixed}),
    [](const ::testing::TestParamInfo<conv_case> &param) {
      std::string name = describe(param.param);
      std::replace(name.begin(), name.end(), ' ', '_');
      return name;
    });

TEST(Conv, InPlaceGivesTheSameBitsAsSeparateArrays) {
  const std::vector<float> h = random_signal(3000, 3);
  const std::vector<float> x = random_signal(12000, 4);
  engine_ptr separate = make_engine(h, 64);
  engine_ptr in_place = make_engine(h, 64);
  const std::vector<float> expected = run(separate.get(), x, feed::mixed, 64, false);
  EXPECT_EQ(run(in_place.get(), x, feed::mixed, 64, true), expected);
  expect_matches_direct_sum(h, x, expected, "separate arrays");
}

// Silent stretches that cover whole partitions of every level (their
// spectra are left zero) between taps that do not, and a short last part.
TEST(Conv, FiltersWithSilentStretchesMatchDirectSum) {
  std::vector<float> h = random_signal(100000, 6);
  std::fill(h.begin() + 700, h.begin() + 30000, 0.0f);
  std::fill(h.begin() + 50000, h.end() - 10, 0.0f);
  const std::vector<float> x = random_signal(2 * h.size() + 1000, 7);
  for (sample_count block : {16, 64}) {
    engine_ptr conv = make_engine(h, block);
    ASSERT_NE(conv, nullptr);
    expect_matches_direct_sum(h, x, run(conv.get(), x, feed::mixed, block, false),
                              "block " + std::to_string(block));
  }
}

// A filter long enough that its largest partitions are transformed by
// helper threads at creation: made with the calling thread allowed every
// CPU and with it held to one (no helpers), the engines give the same bits,
// and those match the direct sum. Silent stretches leave whole partitions of
// several levels zero, so the threads' jobs skip some and switch sizes.
TEST(Conv, LongFiltersGiveTheSameBitsWhateverThreadsTransformThem) {
  std::vector<float> h = random_signal(700000, 9);
  std::fill(h.begin() + 200000, h.begin() + 340000, 0.0f);
  std::fill(h.begin() + 5000, h.begin() + 9000, 0.0f);
  const std::vector<float> x = random_signal(h.size() + 3 * 65536 + 1000, 10);
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  engine_ptr threaded = make_engine(h, 64);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  engine_ptr alone = make_engine(h, 64);
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  ASSERT_NE(threaded, nullptr);
  ASSERT_NE(alone, nullptr);
  const std::vector<float> out = run(threaded.get(), x, feed::blocks, 64, false);
  EXPECT_EQ(run(alone.get(), x, feed::blocks, 64, false), out);
  expect_matches_direct_sum(h, x, out, "700000 taps", h.size() / 2);
}

// A reset in the middle of a block, with contributions of every level
// pending, must leave nothing behind: the engine then gives exactly what a
// new engine gives.
TEST(Conv, ResetMidStreamStartsAFreshStream) {
  const std::vector<float> h = random_signal(20000, 5);
  const std::vector<float> x = random_signal(30000, 6);
  engine_ptr used = make_engine(h, 64);
  engine_ptr fresh = make_engine(h, 64);
  run(used.get(), std::vector<float>(x.begin(), x.begin() + 25013), feed::mixed, 64, false);
  keltra_conv_reset(used.get());
  const std::vector<float> after_reset = run(used.get(), x, feed::mixed, 64, false);
  EXPECT_EQ(after_reset, run(fresh.get(), x, feed::mixed, 64, false));
  expect_matches_direct_sum(h, x, after_reset, "after reset");
}

// The coefficients are copied: changing them after create changes nothing.
TEST(Conv, CoefficientsAreCopied) {
  std::vector<float> h = random_signal(500, 7);
  const std::vector<float> original = h;
  const std::vector<float> x = random_signal(3000, 8);
  engine_ptr conv = make_engine(h, 16);
  std::fill(h.begin(), h.end(), 0.0f);
  expect_matches_direct_sum(original, x, run(conv.get(), x, feed::mixed, 16, false), "copied");
}

struct create_error {
  bool null_coef;
  sample_count n;
  sample_count block;
  int expected_errno;
};

// Without it the test names would show the struct's bytes, padding included.
void PrintTo(const create_error &c, std::ostream *os) {
  *os << (c.null_coef ? "NULL coef" : "coef") << " n " << c.n << " block " << c.block;
}

class ConvCreateErrors : public ::testing::TestWithParam<create_error> {};

TEST_P(ConvCreateErrors, ReturnsNullWithErrno) {
  const create_error c = GetParam();
  const std::vector<float> h(64, 1.0f);
  errno = 0;
  keltra_conv *conv = keltra_conv_create(c.null_coef ? nullptr : h.data(), c.n, c.block);
  EXPECT_EQ(conv, nullptr);
  EXPECT_EQ(errno, c.expected_errno);
  keltra_conv_destroy(conv);
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, ConvCreateErrors,
    ::testing::Values(create_error{true, 64, 0, EINVAL}, create_error{false, 0, 0, EINVAL},
                      create_error{false, -1, 64, EINVAL}, create_error{false, 64, -64, EINVAL},
                      create_error{false, 64, 8, EINVAL}, create_error{false, 64, 48, EINVAL},
                      create_error{false, 64, 131072, EINVAL},
                      create_error{false, 64, sample_count{1} << 62, EINVAL},
                      // 16 TB of spectra: refused before anything is allocated
                      create_error{false, sample_count{1} << 40, 64, ENOMEM},
                      create_error{false, std::numeric_limits<sample_count>::max(), 64, ENOMEM}));

// NULL or out-of-range arguments are refused with EINVAL, neither write the
// output nor advance the stream: afterwards the engine gives what an
// untouched one gives. A count of 0 is a valid call that does nothing.
TEST(Conv, InvalidCallsAreRefusedAndChangeNothing) {
  const std::vector<float> h = random_signal(300, 9);
  const std::vector<float> x = random_signal(2000, 10);
  engine_ptr conv = make_engine(h, 64);
  std::vector<float> out(8, 42.0f);
  struct bad_call {
    const float *in;
    float *out;
    sample_count count;
    keltra_conv *conv;
  };
  for (const bad_call &c : {bad_call{nullptr, out.data(), 8, conv.get()},
                            bad_call{x.data(), nullptr, 8, conv.get()},
                            bad_call{x.data(), out.data(), -8, conv.get()},
                            bad_call{x.data(), out.data(), 8, nullptr}}) {
    errno = 0;
    EXPECT_EQ(keltra_conv_process(c.in, c.out, c.count, c.conv), -1);
    EXPECT_EQ(errno, EINVAL);
  }
  EXPECT_EQ(keltra_conv_process(x.data(), out.data(), 0, conv.get()), 0);
  EXPECT_EQ(keltra_conv_process(nullptr, nullptr, 0, conv.get()), 0);
  EXPECT_EQ(out, std::vector<float>(8, 42.0f));
  keltra_conv_reset(nullptr);
  keltra_conv_destroy(nullptr);
  engine_ptr untouched = make_engine(h, 64);
  EXPECT_EQ(run(conv.get(), x, feed::mixed, 64, false),
            run(untouched.get(), x, feed::mixed, 64, false));
}

// A NaN or infinite sample spoils the outputs that see it, and the engine is
// exact again n + 2 * 65536 samples later, as documented.
TEST(Conv, RecoversFromNonFiniteInput) {
  const std::size_t n = 1000;
  const std::size_t bad = 3001;
  const std::size_t recovered = bad + n + 2 * 65536;
  const std::vector<float> h = random_signal(n, 11);
  for (float poison : {std::numeric_limits<float>::quiet_NaN(),
                       std::numeric_limits<float>::infinity()}) {
    for (sample_count block : {16, 64, 1024}) {
      std::vector<float> x = random_signal(recovered + 3000, 12);
      x[bad] = poison;
      engine_ptr conv = make_engine(h, block);
      const std::vector<float> out =
          run(conv.get(), x, feed::mixed, static_cast<std::size_t>(block), false);
      EXPECT_FALSE(std::isfinite(out[bad])) << "block " << block;
      x[bad] = 0.0f;  // the direct sums checked never reach it
      expect_matches_direct_sum(h, x, out, "after a non-finite sample, block " +
                                std::to_string(block), recovered);
    }
  }
}

// Engines created and run in eight threads at once give the bits of the
// same engines run one after another.
TEST(Conv, ThreadsGiveTheBitsOfASerialRun) {
  constexpr int threads = 8;
  std::vector<std::vector<float>> coef, input, serial(threads), concurrent(threads);
  for (int i = 0; i < threads; ++i) {
    coef.push_back(random_signal(2000 + 1000 * static_cast<std::size_t>(i), 20 + i));
    input.push_back(random_signal(20000, 40 + i));
  }
  const sample_count blocks[threads] = {16, 64, 64, 128, 256, 64, 1024, 32};
  auto job = [&](int i, std::vector<float> *out) {
    engine_ptr conv(keltra_conv_create(coef[i].data(), static_cast<sample_count>(coef[i].size()),
                                       blocks[i]));
    if (conv) *out = run(conv.get(), input[i], feed::mixed, static_cast<std::size_t>(blocks[i]), false);
  };
  for (int i = 0; i < threads; ++i) job(i, &serial[i]);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back(job, i, &concurrent[i]);
  for (std::thread &t : pool) t.join();
  for (int i = 0; i < threads; ++i) {
    ASSERT_EQ(serial[i].size(), input[i].size()) << "engine " << i;
    EXPECT_EQ(concurrent[i], serial[i]) << "engine " << i;
  }
}

}  // namespace
