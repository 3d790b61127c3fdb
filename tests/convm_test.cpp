// The matrix convolution engine against a double-precision direct sum per
// output, with all-zero paths and call sizes mixed; its argument checks.
#include <keltra/convm.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "support/signals.h"

namespace {

using keltra_test::random_signal;

// One shape under test: input and output channel counts, taps per path, the block size (0 takes
// KELTRA_CONV_DEFAULT_BLOCK, as the block computed below shows), and the paths whose filters are
// zeroed.
struct matrix_case {
  std::size_t inputs;
  std::size_t outputs;
  std::size_t n;
  sample_count block;
  // In the 4 x 4 case paths 8, 9, 10 and 11 are output 2's four inputs, so that output's filters
  // are all zero.
  std::vector<std::size_t> zero_paths;  // o * inputs + i
};

// Serves as the failure label and, with spaces turned to underscores, the test name: {2, 3, 3000,
// 16, {5}} gives "2x3 n 3000 block 16 zero paths 1".
std::string describe(const matrix_case &c) {
  std::string s = std::to_string(c.inputs) + "x" + std::to_string(c.outputs) + " n " +
                  std::to_string(c.n) + " block " + std::to_string(c.block);
  if (!c.zero_paths.empty()) s += " zero paths " + std::to_string(c.zero_paths.size());
  return s;
}

// gtest finds this overload by argument lookup and prints parameters with it instead of as raw
// bytes.
void PrintTo(const matrix_case &c, std::ostream *os) { *os << describe(c); }

class ConvmAgainstDirectSum : public ::testing::TestWithParam<matrix_case> {};

// Streams of a few times the filter pass every partition's boundary several
// times with the filters full; calls cycle through single samples, runs that
// straddle block boundaries, whole blocks and runs of several blocks.
TEST_P(ConvmAgainstDirectSum, MatchesDirectSum) {
  const matrix_case c = GetParam();
  // Filters lie back to back, n taps each, with path o * inputs + i starting at (o * inputs + i) *
  // n.
  const std::size_t paths = c.inputs * c.outputs;
  std::vector<float> h = random_signal(paths * c.n, 1);
  for (std::size_t p : c.zero_paths) std::fill(h.begin() + p * c.n, h.begin() + (p + 1) * c.n, 0.0f);
  // Three filter lengths plus 1000 samples, so outputs are checked long after every filter has
  // filled.
  const std::size_t length = 3 * c.n + 1000;
  std::vector<std::vector<float>> x;
  for (std::size_t i = 0; i < c.inputs; ++i) x.push_back(random_signal(length, 10 + unsigned(i)));
  // Prefilled with -1 so that a sample the engine never writes shows up as an error.
  std::vector<std::vector<float>> y(c.outputs, std::vector<float>(length, -1.0f));

  keltra_convm *m = keltra_convm_create(h.data(), sample_count(c.n), sample_count(c.inputs),
                                        sample_count(c.outputs), c.block);
  ASSERT_NE(m, nullptr) << errno;
  const std::size_t block = std::size_t(c.block == 0 ? KELTRA_CONV_DEFAULT_BLOCK : c.block);
  // With block 64 the calls run 1, 103, 64, 256, 5, 59, 128 samples, then repeat.
  const std::size_t pattern[] = {1, 3 * block / 2 + 7, block, 4 * block, 5, block - 5, 2 * block};
  std::vector<const float *> in(c.inputs);
  std::vector<float *> out(c.outputs);
  for (std::size_t t = 0, call = 0; t < length; ++call) {
    // The last call is cut short so the stream ends exactly at length.
    const std::size_t count = std::min(pattern[call % 7], length - t);
    for (std::size_t i = 0; i < c.inputs; ++i) in[i] = x[i].data() + t;
    for (std::size_t o = 0; o < c.outputs; ++o) out[o] = y[o].data() + t;
    ASSERT_EQ(keltra_convm_process(in.data(), out.data(), sample_count(count), m), 0);
    t += count;
  }
  keltra_convm_destroy(m);

  // Every odd step-th output (every phase of the schedule), about 3e7
  // multiply-adds per output.
  std::size_t step = std::max<std::size_t>(1, c.inputs * c.n * length / 30000000) | 1;
  for (std::size_t o = 0; o < c.outputs; ++o) {
    std::vector<double> reference;
    std::vector<std::size_t> at;
    double square_sum = 0.0;
    for (std::size_t t = 0; t < length; t += step) {
      double sum = 0.0;
      for (std::size_t i = 0; i < c.inputs; ++i) {
        const float *hp = h.data() + (o * c.inputs + i) * c.n;
        // Only taps back to sample 0 are summed, so the input counts as zero before the stream
        // starts, as in a newly created engine.
        for (std::size_t k = 0; k < std::min(c.n, t + 1); ++k) sum += double{hp[k]} * x[i][t - k];
      }
      at.push_back(t);
      reference.push_back(sum);
      square_sum += sum * sum;
    }
    const double rms = std::sqrt(square_sum / double(at.size()));
    // An output whose filters are all zero is exactly zero.
    const double tolerance = rms > 0.0 ? 1e-5 * rms : 0.0;
    std::size_t failures = 0;
    // At most five failures are reported per output.
    for (std::size_t k = 0; k < at.size() && failures < 5; ++k) {
      const double error = std::fabs(y[o][at[k]] - reference[k]);
      // Written as a negation so a NaN error, which compares false, also fails.
      if (!(error <= tolerance)) {
        ++failures;
        ADD_FAILURE() << describe(c) << ": y" << o << "[" << at[k] << "] = " << y[o][at[k]]
                      << ", direct sum " << reference[k] << " (error " << error << " > "
                      << tolerance << ")";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, ConvmAgainstDirectSum,
    ::testing::Values(matrix_case{1, 1, 5000, 64, {}}, matrix_case{2, 2, 20000, 64, {}},
                      matrix_case{2, 2, 3000, 16, {1}}, matrix_case{2, 3, 3000, 16, {5}},
                      matrix_case{2, 3, 9000, 0, {0, 1}},
                      // 4 x 4 with zero paths, output 2 all zero
                      matrix_case{4, 4, 6000, 64, {0, 5, 8, 9, 10, 11, 15}},
                      matrix_case{3, 2, 40, 16, {}},
                      // short filters, a different one per path: the heads alone
                      matrix_case{1, 1, 1, 4096, {}}, matrix_case{2, 2, 7, 4096, {}},
                      matrix_case{2, 2, 31, 0, {2}}),
    [](const ::testing::TestParamInfo<matrix_case> &param) {
      // gtest test names may not hold spaces.
      std::string name = describe(param.param);
      std::replace(name.begin(), name.end(), ' ', '_');
      return name;
    });

// Outputs written over the inputs, crossed (out[0] over in[1], out[1] over
// in[0]), give the bits of separate arrays.
TEST(Convm, InPlaceAcrossChannelsGivesTheSameBits) {
  const std::size_t n = 3000, length = 9000;
  const std::vector<float> h = random_signal(4 * n, 1);
  const std::vector<float> x0 = random_signal(length, 2), x1 = random_signal(length, 3);
  // Two engines with identical filters: a writes to separate arrays, b writes over copies of its
  // own inputs.
  keltra_convm *a = keltra_convm_create(h.data(), sample_count(n), 2, 2, 64);
  keltra_convm *b = keltra_convm_create(h.data(), sample_count(n), 2, 2, 64);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  std::vector<float> y0(length), y1(length), in0 = x0, in1 = x1;
  for (std::size_t t = 0; t < length;) {
    // Calls alternate between 100 and 37 samples depending on t, so they do not line up with the
    // 64-sample block.
    const std::size_t count = std::min<std::size_t>(t % 3 == 0 ? 100 : 37, length - t);
    const float *in[2] = {x0.data() + t, x1.data() + t};
    float *out[2] = {y0.data() + t, y1.data() + t};
    ASSERT_EQ(keltra_convm_process(in, out, sample_count(count), a), 0);
    const float *in_b[2] = {in0.data() + t, in1.data() + t};
    // Output 0 overwrites input 1 and output 1 overwrites input 0 within the call's own range, so
    // the engine must read all of a call's input before writing any output; in the end in1 holds
    // y0 and in0 holds y1.
    float *out_b[2] = {in1.data() + t, in0.data() + t};
    ASSERT_EQ(keltra_convm_process(in_b, out_b, sample_count(count), b), 0);
    t += count;
  }
  keltra_convm_destroy(a);
  keltra_convm_destroy(b);
  EXPECT_EQ(y0, in1);
  EXPECT_EQ(y1, in0);
}

TEST(Convm, ChecksItsArguments) {
  // Four paths of 100 taps, for a 2 x 2 matrix.
  const std::vector<float> h(4 * 100, 0.25f);
  errno = 0;
  EXPECT_EQ(keltra_convm_create(nullptr, 100, 2, 2, 0), nullptr);
  EXPECT_EQ(errno, EINVAL);
  // Zero channels and one more than KELTRA_CONVM_MAX_CHANNELS are each refused, both as inputs and
  // as outputs.
  for (sample_count channels : {sample_count{0}, sample_count{KELTRA_CONVM_MAX_CHANNELS + 1}}) {
    errno = 0;
    EXPECT_EQ(keltra_convm_create(h.data(), 100, channels, 1, 0), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(keltra_convm_create(h.data(), 100, 1, channels, 0), nullptr);
    EXPECT_EQ(errno, EINVAL);
  }
  errno = 0;
  // A block size of 48 is refused with EINVAL.
  EXPECT_EQ(keltra_convm_create(h.data(), 100, 2, 2, 48), nullptr);
  EXPECT_EQ(errno, EINVAL);

  keltra_convm *m = keltra_convm_create(h.data(), 100, 2, 2, 16);
  ASSERT_NE(m, nullptr);
  std::vector<float> a(32, 1.0f), b(32, 1.0f), ya(32, 7.0f);
  // One null input pointer among otherwise valid arguments.
  const float *in[2] = {a.data(), nullptr};
  float *out[2] = {ya.data(), ya.data()};
  errno = 0;
  EXPECT_EQ(keltra_convm_process(in, out, 32, m), -1);
  EXPECT_EQ(errno, EINVAL);
  // The refused call wrote no output.
  EXPECT_EQ(ya[0], 7.0f);  // nothing changed
  in[1] = b.data();
  errno = 0;
  EXPECT_EQ(keltra_convm_process(in, out, -1, m), -1);
  EXPECT_EQ(errno, EINVAL);
  // A count of 0 succeeds and does nothing.
  EXPECT_EQ(keltra_convm_process(in, out, 0, m), 0);
  errno = 0;
  EXPECT_EQ(keltra_convm_process(in, out, 1, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  // Null handles to reset and destroy are only required not to crash.
  keltra_convm_reset(nullptr);
  keltra_convm_destroy(nullptr);
  keltra_convm_destroy(m);
}

}  // namespace
