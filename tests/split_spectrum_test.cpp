// The per-bin spectrum loops against double-precision references. This test
// compiles those loops itself without optimisation, where nothing is inlined
// unless it must be: each instruction-set clone must then still get its
// vectors from the shared helpers the way it expects them.
#include "common/aligned.h"
#include "fft/split_spectrum.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <string>
#include <vector>

namespace keltra {
namespace {

struct MacCase {
  std::size_t bins;
  std::size_t count;
  std::size_t add_count;
};

void PrintTo(const MacCase &c, std::ostream *os) {
  *os << c.bins << " bins, " << c.count << " products, " << c.add_count << " added";
}

class SpectralMac : public ::testing::TestWithParam<MacCase> {};

TEST_P(SpectralMac, MatchesADoublePrecisionSum) {
  const MacCase c = GetParam();
  const std::size_t stride = split_stride(c.bins);
  std::mt19937 rng(7);
  std::normal_distribution<float> g(0.0f, 1.0f);
  aligned_array<float> h, x, acc;
  ASSERT_TRUE(h.allocate(2 * stride * c.count) && x.allocate(2 * stride * c.count) &&
              acc.allocate(2 * stride));
  std::vector<const_split_view> hv, xv;
  for (std::size_t j = 0; j < c.count; ++j) {
    float *hj = h.data() + 2 * stride * j, *xj = x.data() + 2 * stride * j;
    for (std::size_t b = 0; b < 2 * stride; ++b) {
      const bool inside = b % stride < c.bins;
      hj[b] = inside ? g(rng) : 0.0f;
      xj[b] = inside ? g(rng) : 0.0f;
    }
    hv.push_back({hj, hj + stride});
    xv.push_back({xj, xj + stride});
  }
  const split_view out{acc.data(), acc.data() + stride};
  spectral_mac_range(hv.data(), xv.data(), c.count, c.add_count, 0, stride, out);
  for (std::size_t b = 0; b < c.bins; ++b) {
    std::complex<double> want = 0.0;
    double magnitude = 0.0;
    for (std::size_t j = 0; j < c.count; ++j) {
      const std::complex<double> p = std::complex<double>(hv[j].re[b], hv[j].im[b]) *
                                     std::complex<double>(xv[j].re[b], xv[j].im[b]);
      want += j < c.add_count ? p : -p;
      magnitude += std::abs(p);
    }
    // Each product and sum rounds once in single precision.
    const double bound = 4.0 * static_cast<double>(c.count + 2) * 6e-8 * magnitude + 1e-30;
    ASSERT_NEAR(out.re[b], want.real(), bound) << "bin " << b;
    ASSERT_NEAR(out.im[b], want.imag(), bound) << "bin " << b;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, SpectralMac,
    ::testing::Values(MacCase{1, 1, 1}, MacCase{17, 3, 3}, MacCase{33, 4, 2},
                      MacCase{513, 5, 0}, MacCase{1025, 8, 5}),
    [](const ::testing::TestParamInfo<MacCase> &shape) {
      return std::to_string(shape.param.bins) + "bins_" + std::to_string(shape.param.count) +
             "products_" + std::to_string(shape.param.add_count) + "added";
    });

}  // namespace
}  // namespace keltra
