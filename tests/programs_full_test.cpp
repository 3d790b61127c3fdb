// The shipped programs at full size (100000 taps, 300000 iterations),
// each run once, all at the same time, with standard input at end of file.
#include "support/console_protocol.h"
#include "support/dump_format.h"
#include "support/process.h"
#include "support/reference_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using keltra_test::describe;
using keltra_test::dump_row;
using keltra_test::run_result;
using keltra_test::workload;

constexpr int kTap = 100000;
constexpr int kLoop = 300000;

const keltra_test::program kPrograms[] = {
    {"fir_filter", FIR_FILTER_PATH, workload::fir},
    {"fir_filter_keltra", FIR_FILTER_KELTRA_PATH, workload::fir},
    {"adaptive_filter", ADAPTIVE_FILTER_PATH, workload::adaptive},
    {"adaptive_filter_keltra", ADAPTIVE_FILTER_KELTRA_PATH, workload::adaptive},
    {"adaptive_filter_keltra_fdaf", ADAPTIVE_FILTER_KELTRA_FDAF_PATH, workload::adaptive},
    {"adaptive_filter_keltra_exact", ADAPTIVE_FILTER_KELTRA_EXACT_PATH, workload::adaptive},
    {"fir_filter_keltra_fft", FIR_FILTER_KELTRA_FFT_PATH, workload::fir},
};
constexpr std::size_t kProgramCount = sizeof kPrograms / sizeof kPrograms[0];
constexpr std::size_t kAdaptiveFilter = 2;
constexpr std::size_t kAdaptiveFilterKeltra = 3;
constexpr std::size_t kAdaptiveFilterKeltraFdaf = 4;
constexpr std::size_t kAdaptiveFilterKeltraExact = 5;

class FullSize : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::vector<std::thread> threads;
    for (std::size_t p = 0; p < kProgramCount; ++p) {
      threads.emplace_back([p] { runs_[p] = keltra_test::run_program(kPrograms[p].path); });
    }
    for (std::thread &t : threads) t.join();
  }

  static const std::vector<dump_row> &dump(std::size_t p) {
    static std::vector<dump_row> rows[kProgramCount];
    static bool parsed[kProgramCount] = {};
    if (!parsed[p]) {
      parsed[p] = true;
      EXPECT_TRUE(keltra_test::parse_dump(runs_[p].out, kLoop, &rows[p])) << kPrograms[p].name;
    }
    return rows[p];
  }

  static run_result runs_[kProgramCount];
};

run_result FullSize::runs_[kProgramCount];

TEST_F(FullSize, EveryProgramShowsTheRunProtocolAndEnds) {
  for (std::size_t p = 0; p < kProgramCount; ++p) {
    SCOPED_TRACE(kPrograms[p].name);
    EXPECT_TRUE(runs_[p].exited_with(0)) << describe(runs_[p]);
    EXPECT_TRUE(keltra_test::shows_run_protocol(runs_[p].err, kPrograms[p].kind, kLoop, kTap));
    if (kPrograms[p].kind == workload::fir) {
      EXPECT_EQ(runs_[p].out, "");
    }
  }
}

TEST_F(FullSize, SampleLmsDumpsStartWithZeroOutput) {
  for (const std::size_t p : {kAdaptiveFilter, kAdaptiveFilterKeltra, kAdaptiveFilterKeltraExact}) {
    SCOPED_TRACE(kPrograms[p].name);
    EXPECT_TRUE(keltra_test::output_zero_until_first_update(dump(p)));
  }
}

TEST_F(FullSize, AdaptiveDumpsShareTheDesiredSignal) {
  const std::vector<dump_row> &own = dump(kAdaptiveFilter);
  const std::vector<dump_row> &lib = dump(kAdaptiveFilterKeltra);
  ASSERT_EQ(own.size(), static_cast<std::size_t>(kLoop));
  ASSERT_EQ(lib.size(), static_cast<std::size_t>(kLoop));
  keltra_test::c_standard_generator generator;
  for (std::size_t i = 0; i < own.size(); ++i) {
    const float d = keltra_test::desired_sample(static_cast<int>(i), generator.next());
    const std::string line = keltra_test::dump_line(d, 0.0f);
    ASSERT_EQ(own[i].desired, line.substr(0, line.find('\t'))) << "line " << i + 1;
    ASSERT_EQ(lib[i].desired, own[i].desired) << "line " << i + 1;
  }
  for (const std::size_t p : {kAdaptiveFilterKeltraFdaf, kAdaptiveFilterKeltraExact}) {
    const std::vector<dump_row> &other = dump(p);
    ASSERT_EQ(other.size(), own.size()) << kPrograms[p].name;
    for (std::size_t i = 0; i < own.size(); ++i) {
      ASSERT_EQ(other[i].desired, own[i].desired) << kPrograms[p].name << " line " << i + 1;
    }
  }
}

// Mean squared error of d - y over lines first .. end - 1, as printed.
double printed_mse(const std::vector<dump_row> &rows, std::size_t first, std::size_t end) {
  double sum = 0.0;
  for (std::size_t i = first; i < end; ++i) {
    const double e = std::strtod(rows[i].desired.c_str(), nullptr) -
                     std::strtod(rows[i].output.c_str(), nullptr);
    sum += e * e;
  }
  return sum / static_cast<double>(end - first);
}

TEST_F(FullSize, FrequencyDomainFilterLearnsAsFastAsSampleLmsWithoutLookingAhead) {
  // The noise in d is uniform with power 1/12 = 0.0833 and no causal filter
  // predicts it: an error below 0.080 over the last 30000 iterations means
  // the output saw ahead. Sample LMS reaches 0.0921 around iteration 30000,
  // 0.0849 at the end, and is within 3% of that over 60000 .. 90000; the
  // engine must learn as fast (0.095) and settle as low (0.086, 4%).
  const std::vector<dump_row> &rows = dump(kAdaptiveFilterKeltraFdaf);
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kLoop));
  const double early = printed_mse(rows, 27000, 33000);
  const double last = printed_mse(rows, kLoop - 30000, kLoop);
  const double middle = printed_mse(rows, 60000, 90000);
  RecordProperty("mse_27000_33000", std::to_string(early));
  RecordProperty("mse_last_30000", std::to_string(last));
  RecordProperty("mse_60000_90000", std::to_string(middle));
  EXPECT_LE(early, 0.095);
  EXPECT_GE(last, 0.080) << "below the noise floor: the output saw ahead";
  EXPECT_LE(last, 0.086);
  EXPECT_LE(std::fabs(middle / last - 1.0), 0.04) << "60000 .. 90000: " << middle;
}

TEST_F(FullSize, LibraryOutputStaysCloseToTheSelfContainedOne) {
  // The library sums each 100000-term dot product in OpenBLAS's order, the
  // self-contained program strictly in index order. The in-order sum rounds
  // each of its n partial sums s_j by up to 2^-24 * |s_j|; of random sign,
  // these add up to about sqrt(n) * 2^-24 * |s|, i.e. 316 * 6e-8 * 0.6, or
  // 1.1e-5, with partial sums of the size of the output (|y| < 0.6 in this
  // run); OpenBLAS's blocked sum errs less. The difference feeds back through
  // the error, but scaled by MU = 1e-6 before it reaches a coefficient, and
  // the loop is stable (MU * n * E[u^2] ~ 0.017, far below 2), so it is
  // damped, not compounded. Runs here differ by at most 1.2e-5; 1e-4 leaves
  // room for sums that stray several times further, while an update along a
  // window one sample off (4e-2) or a step 0.1% too large (1.5e-4) fails.
  const std::vector<dump_row> &own = dump(kAdaptiveFilter);
  ASSERT_EQ(own.size(), static_cast<std::size_t>(kLoop));
  double largest = 0.0;
  EXPECT_TRUE(keltra_test::outputs_agree(own, dump(kAdaptiveFilterKeltra), 1e-4, &largest));
  RecordProperty("largest_output_difference", std::to_string(largest));
}

TEST_F(FullSize, ExactEngineOutputStaysCloseToTheSelfContainedOne) {
  // The same recurrence and the same bound as the ring kernels' program
  // above: the engine sums each dot product in slices, one per thread, and
  // adds the updates of the samples before it in its block through the
  // input's autocorrelation in double; its rounding is no larger than
  // OpenBLAS's. Runs here differ by at most 1.2e-5.
  const std::vector<dump_row> &own = dump(kAdaptiveFilter);
  ASSERT_EQ(own.size(), static_cast<std::size_t>(kLoop));
  double largest = 0.0;
  EXPECT_TRUE(
      keltra_test::outputs_agree(own, dump(kAdaptiveFilterKeltraExact), 1e-4, &largest));
  RecordProperty("largest_exact_output_difference", std::to_string(largest));
}

}  // namespace
