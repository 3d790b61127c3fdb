// What one non-finite sample does to the streaming kernels, as the header
// documents it: the FIR output is non-finite exactly while the sample is in
// the window and recovers after n pushes; the LMS coefficients never recover.
#include <keltra/keltra.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

namespace {

constexpr sample_count kTaps = 5;

class KeltraNonFinite : public testing::TestWithParam<float> {};

TEST_P(KeltraNonFinite, FirRecoversAfterNPushes) {
  std::vector<float> ring(2 * kTaps, 0.0f);
  // Mixed signs, so an Inf meets coefficients of both signs.
  const std::vector<float> coef{0.5f, -0.25f, 1.0f, -2.0f, 0.125f};
  sample_count pos = 0;
  for (int i = 0; i < 7; ++i) keltra_fir(0.1f * static_cast<float>(i), ring.data(), coef.data(), kTaps, &pos);

  EXPECT_FALSE(std::isfinite(keltra_fir(GetParam(), ring.data(), coef.data(), kTaps, &pos)));
  for (sample_count k = 1; k < kTaps; ++k) {
    EXPECT_FALSE(std::isfinite(keltra_fir(1.0f, ring.data(), coef.data(), kTaps, &pos)))
        << k << " pushes later, the sample is still in the window";
  }
  // Now the window holds five ones.
  EXPECT_FLOAT_EQ(keltra_fir(1.0f, ring.data(), coef.data(), kTaps, &pos), -0.625f);
}

TEST_P(KeltraNonFinite, LmsCoefficientsStayNonFinite) {
  std::vector<float> ring(2 * kTaps, 0.0f);
  std::vector<float> coef(kTaps, 0.0f);
  sample_count pos = 0;
  const float mu = 0.01f;
  auto step = [&](float x, float desired) {
    const float y = keltra_fir(x, ring.data(), coef.data(), kTaps, &pos);
    keltra_lms(coef.data(), mu * (desired - y), ring.data(), kTaps, pos);
  };
  step(GetParam(), 0.5f);
  for (int i = 0; i < 10 * kTaps; ++i) step(0.5f, 0.5f);
  for (float c : coef) EXPECT_TRUE(std::isnan(c)) << "a coefficient recovered: " << c;
}

INSTANTIATE_TEST_SUITE_P(Cases, KeltraNonFinite,
                         testing::Values(std::numeric_limits<float>::quiet_NaN(),
                                         std::numeric_limits<float>::infinity(),
                                         -std::numeric_limits<float>::infinity()),
                         [](const testing::TestParamInfo<float> &param_info) {
                           return std::isnan(param_info.param) ? std::string("nan")
                                  : param_info.param > 0      ? std::string("plus_inf")
                                                              : std::string("minus_inf");
                         });

}  // namespace
