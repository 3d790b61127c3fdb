// The four shipped programs at full size (100000 taps, 300000 iterations),
// each run once, all at the same time, with standard input at end of file.
#include "support/console_protocol.h"
#include "support/dump_format.h"
#include "support/process.h"
#include "support/reference_model.h"

#include <gtest/gtest.h>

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
};
constexpr std::size_t kAdaptiveFilter = 2;
constexpr std::size_t kAdaptiveFilterKeltra = 3;

class FullSize : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::vector<std::thread> threads;
    for (std::size_t p = 0; p < 4; ++p) {
      threads.emplace_back([p] { runs_[p] = keltra_test::run_program(kPrograms[p].path); });
    }
    for (std::thread &t : threads) t.join();
  }

  static const std::vector<dump_row> &dump(std::size_t p) {
    static std::vector<dump_row> rows[4];
    static bool parsed[4] = {};
    if (!parsed[p]) {
      parsed[p] = true;
      EXPECT_TRUE(keltra_test::parse_dump(runs_[p].out, kLoop, &rows[p])) << kPrograms[p].name;
    }
    return rows[p];
  }

  static run_result runs_[4];
};

run_result FullSize::runs_[4];

TEST_F(FullSize, EveryProgramShowsTheRunProtocolAndEnds) {
  for (std::size_t p = 0; p < 4; ++p) {
    SCOPED_TRACE(kPrograms[p].name);
    EXPECT_TRUE(runs_[p].exited_with(0)) << describe(runs_[p]);
    EXPECT_TRUE(keltra_test::shows_run_protocol(runs_[p].err, kPrograms[p].kind, kLoop, kTap));
    if (kPrograms[p].kind == workload::fir) {
      EXPECT_EQ(runs_[p].out, "");
    }
  }
}

TEST_F(FullSize, AdaptiveDumpsStartWithZeroOutput) {
  for (const std::size_t p : {kAdaptiveFilter, kAdaptiveFilterKeltra}) {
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

}  // namespace
