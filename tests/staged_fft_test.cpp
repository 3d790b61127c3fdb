// The staged real FFT (its steps run in order, cut into pieces and ranges in
// several ways) against the whole transforms of the FFT seam, forward and
// inverse, at sizes from the smallest staged one to the largest partition;
// and its gather of a filter partition straight from the taps.
#include "common/aligned.h"
#include "fft/fft.h"
#include "fft/staged_fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

using keltra::aligned_array;
using keltra::complex_float;

struct staged_case {
  std::size_t size;
  std::size_t pieces;
  std::size_t ranges;  // the unpack, pack and add passes cut into this many ranges
};

std::string describe(const staged_case &c) {
  return "size_" + std::to_string(c.size) + "_pieces_" + std::to_string(c.pieces) + "_ranges_" +
         std::to_string(c.ranges);
}

void PrintTo(const staged_case &c, std::ostream *os) { *os << describe(c); }

class StagedFft : public ::testing::TestWithParam<staged_case> {};

// Forward: the split spectrum equals real_fft's within float rounding of
// transforms of this size; inverse of that spectrum: the second half of y
// equals real_fft's inverse (what the engine adds to its outputs).
TEST_P(StagedFft, MatchesTheWholeTransforms) {
  const staged_case c = GetParam();
  const std::size_t s = c.size;
  auto staged = keltra::staged_fft::create(s, c.pieces);
  auto whole = keltra::real_fft::create(2 * s);
  ASSERT_NE(staged, nullptr);
  ASSERT_NE(whole, nullptr);
  std::mt19937 engine{static_cast<unsigned>(s)};
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  aligned_array<float> x, re, im, y, expected_y, ring;
  aligned_array<complex_float> work, spectrum, expected;
  ASSERT_TRUE(x.allocate(2 * s) && re.allocate(s + 1) && im.allocate(s + 1) &&
              y.allocate(2 * s) && expected_y.allocate(2 * s) && ring.allocate(s) &&
              work.allocate(staged->work_size()) && spectrum.allocate(staged->spectrum_size()) &&
              expected.allocate(s + 1));
  for (std::size_t i = 0; i < 2 * s; ++i) x[i] = dist(engine);

  auto cut = [&](std::size_t length, auto step) {
    const std::size_t piece = (length + c.ranges - 1) / c.ranges;
    for (std::size_t b = 0; b < length; b += piece) step(b, std::min(length, b + piece));
  };
  const std::size_t p = staged->pieces();
  for (std::size_t k = 0; k < p; ++k) staged->forward_gather(x.data(), work.data(), k);
  for (std::size_t k = 0; k < p; ++k) staged->forward_rows(work.data(), k);
  for (std::size_t k = 0; k < p; ++k) staged->forward_columns(work.data(), spectrum.data(), k);
  const keltra::split_view out{re.data(), im.data()};
  cut(s / 2 + 1, [&](std::size_t b, std::size_t e) {
    staged->forward_unpack(spectrum.data(), out, b, e);
  });
  whole->forward(x.data(), expected.data());
  const double bound = 1e-5 * std::sqrt(double(2 * s)) * std::log2(double(2 * s));
  for (std::size_t m = 0; m <= s; ++m) {
    ASSERT_NEAR(re[m], expected[m].real(), bound) << "bin " << m;
    ASSERT_NEAR(im[m], expected[m].imag(), bound) << "bin " << m;
  }

  cut(s / 2 + 1, [&](std::size_t b, std::size_t e) {
    staged->inverse_pack(out, work.data(), b, e);
  });
  for (std::size_t k = 0; k < p; ++k) staged->inverse_rows(work.data(), k);
  for (std::size_t k = 0; k < p; ++k) staged->inverse_columns(work.data(), spectrum.data(), k);
  cut(s, [&](std::size_t b, std::size_t e) {
    staged->output_add(spectrum.data(), b, e, ring.data() + b);
  });
  whole->inverse(expected.data(), expected_y.data());
  // Both are 2 s times x; compare the second half relative to that scale.
  const double inverse_bound = 2.0 * double(s) * bound;
  for (std::size_t i = 0; i < s; ++i) {
    ASSERT_NEAR(ring[i], expected_y[s + i], inverse_bound) << "sample " << s + i;
    ASSERT_NEAR(ring[i], 2.0 * double(s) * x[s + i], inverse_bound) << "sample " << s + i;
  }
}

// A filter partition gathered straight from its taps (scaled, from any
// alignment, zero past count) fills the first stage's rows with exactly
// what gathering its padded, scaled copy does: full, short (ending inside
// a row, and after one tap) and empty partitions, in pieces.
TEST_P(StagedFft, GatheringTapsEqualsGatheringThePaddedCopy) {
  const staged_case c = GetParam();
  const std::size_t s = c.size;
  auto staged = keltra::staged_fft::create(s, c.pieces);
  ASSERT_NE(staged, nullptr);
  std::mt19937 engine{static_cast<unsigned>(s) + 1};
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> taps(s + 1);
  for (float &v : taps) v = dist(engine);
  const float scale = 1.0f / static_cast<float>(2 * s);
  aligned_array<float> padded;
  aligned_array<complex_float> from_copy, from_taps;
  ASSERT_TRUE(padded.allocate(2 * s) && from_copy.allocate(staged->work_size()) &&
              from_taps.allocate(staged->work_size()));
  for (std::size_t count : {s, s - 3, std::size_t{1}, std::size_t{0}}) {
    const float *first = taps.data() + 1;  // off the vector's alignment
    for (std::size_t i = 0; i < 2 * s; ++i) padded[i] = i < count ? first[i] * scale : 0.0f;
    for (std::size_t k = 0; k < staged->pieces(); ++k) {
      staged->forward_gather(padded.data(), from_copy.data(), k);
      staged->forward_gather_taps(first, count, scale, from_taps.data(), k);
    }
    // The rows' padding is written by neither and stays zero in both.
    for (std::size_t i = 0; i < staged->work_size(); ++i) {
      ASSERT_EQ(from_taps[i], from_copy[i]) << "count " << count << ", work value " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, StagedFft,
    ::testing::Values(staged_case{64, 1, 1}, staged_case{128, 2, 3}, staged_case{512, 4, 7},
                      staged_case{2048, 64, 5}, staged_case{16384, 16, 1},
                      staged_case{65536, 32, 33}),
    [](const ::testing::TestParamInfo<staged_case> &param) { return describe(param.param); });

}  // namespace
