// keltra_lms (the coefficient update along the ring's window) and
// keltra_cor (cross-correlation by lags).
#include <keltra/keltra.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

std::vector<float> ring_after(sample_count n, const std::vector<float> &pushes, sample_count *pos) {
  std::vector<float> ring(static_cast<std::size_t>(2 * n), 0.0f);
  *pos = 0;
  for (float x : pushes) keltra_put_lms_buf(x, ring.data(), n, pos);
  return ring;
}

bool same_bits(const std::vector<float> &a, const std::vector<float> &b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(KeltraLms, FourPushesGiveWindowNewestFirst) {
  sample_count pos = 0;
  const std::vector<float> ring = ring_after(4, {1, 2, 3, 4}, &pos);
  std::vector<float> coef(4, 0.0f);
  keltra_lms(coef.data(), 1.0f, ring.data(), 4, pos);
  EXPECT_EQ(coef, (std::vector<float>{4, 3, 2, 1}));
}

TEST(KeltraLms, ZeroStepChangesNothing) {
  constexpr sample_count n = 9;
  std::mt19937 engine(9);
  std::uniform_real_distribution<float> dist(-4.0f, 4.0f);
  std::vector<float> pushes(13);
  for (float &x : pushes) x = dist(engine);
  sample_count pos = 0;
  const std::vector<float> ring = ring_after(n, pushes, &pos);
  std::vector<float> coef(static_cast<std::size_t>(n));
  for (float &c : coef) c = dist(engine);

  const std::vector<float> coef_before = coef;
  const std::vector<float> ring_before = ring;
  keltra_lms(coef.data(), 0.0f, ring.data(), n, pos);
  EXPECT_TRUE(same_bits(coef, coef_before));
  EXPECT_TRUE(same_bits(ring, ring_before));
}

// At every position the ring can be in, including the zeros of a fresh ring
// and each wrap, the update runs along exactly the samples that
// keltra_get_fir_lms_buf reports by age, and leaves ring and position alone.
TEST(KeltraLms, UpdatesAlongWindowAtEveryPosition) {
  std::mt19937 engine(5);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (sample_count n : {1, 2, 5}) {
    std::vector<float> ring(static_cast<std::size_t>(2 * n), 0.0f);
    sample_count pos = 0;
    for (int push = 0; push <= 3 * n; ++push) {
      if (push > 0) keltra_put_lms_buf(dist(engine), ring.data(), n, &pos);
      SCOPED_TRACE(testing::Message() << "n = " << n << ", pushes = " << push);

      std::vector<float> coef(static_cast<std::size_t>(n));
      for (float &c : coef) c = dist(engine);
      const std::vector<float> coef_before = coef;
      const std::vector<float> ring_before = ring;
      const sample_count pos_before = pos;
      const float step = -0.75f;
      keltra_lms(coef.data(), step, ring.data(), n, pos);

      for (sample_count k = 0; k < n; ++k) {
        const float s = keltra_get_fir_lms_buf(ring.data(), k, n, pos);
        // Terms below 2 in size: each rounding (product, sum, and the same
        // two here) is under 1.2e-7, so 1e-6 admits fused or separate
        // multiply-adds but no other sample.
        const float expected = coef_before[static_cast<std::size_t>(k)] + step * s;
        EXPECT_NEAR(coef[static_cast<std::size_t>(k)], expected, 1e-6f) << "age " << k;
      }
      EXPECT_TRUE(same_bits(ring, ring_before));
      EXPECT_EQ(pos, pos_before);
    }
  }
}

struct CorCase {
  const char *name;
  std::vector<float> x;
  std::vector<float> y;
  sample_count max_lag;
  std::vector<float> r;  // the values written, max_lag + 1 of them
};

void PrintTo(const CorCase &c, std::ostream *os) { *os << c.name; }

class KeltraCor : public testing::TestWithParam<CorCase> {};

// Every case writes into a buffer longer than asked for, prefilled with a
// sentinel, so writes past r[max_lag] (or any write at all for a negative
// max_lag) show up.
TEST_P(KeltraCor, WritesLagsZeroToMaxLagOnly) {
  const CorCase &c = GetParam();
  ASSERT_EQ(c.x.size(), c.y.size());
  constexpr float sentinel = -12345.5f;
  constexpr std::size_t spare = 4;
  std::vector<float> r(c.r.size() + spare, sentinel);

  keltra_cor(c.x.data(), c.y.data(), r.data(), static_cast<sample_count>(c.x.size()), c.max_lag);

  for (std::size_t lag = 0; lag < c.r.size(); ++lag) EXPECT_EQ(r[lag], c.r[lag]) << "lag " << lag;
  for (std::size_t i = c.r.size(); i < r.size(); ++i)
    EXPECT_EQ(r[i], sentinel) << "written past max_lag at " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeltraCor,
    testing::Values(
        CorCase{"autocorrelation", {1, 2, 3}, {1, 2, 3}, 2, {14, 8, 3}},
        // x leads and y is shifted: swapping the two would give 1, 0, 0.
        CorCase{"y_shifted_against_x", {1, 0, 0}, {1, 2, 3}, 2, {1, 2, 3}},
        CorCase{"max_lag_equals_n", {1, 2, 3}, {1, 2, 3}, 3, {14, 8, 3, 0}},
        CorCase{"max_lag_past_n", {1, 2}, {3, -4}, 4, {-5, -4, 0, 0, 0}},
        CorCase{"single_element", {2}, {-3}, 0, {-6}},
        CorCase{"empty_inputs", {}, {}, 1, {0, 0}},
        CorCase{"max_lag_minus_one", {1, 2, 3}, {1, 2, 3}, -1, {}},
        CorCase{"max_lag_very_negative", {1, 2, 3}, {1, 2, 3}, -7, {}}),
    [](const testing::TestParamInfo<CorCase> &param_info) { return std::string(param_info.param.name); });

}  // namespace
