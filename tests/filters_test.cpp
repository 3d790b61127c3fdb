// The in-program filter routines: fir, lms and delay.
#include "common/filters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

std::uint32_t bits(float value) {
  std::uint32_t b;
  std::memcpy(&b, &value, sizeof b);
  return b;
}

std::vector<float> random_floats(std::size_t count, std::mt19937 &engine) {
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> values(count);
  for (float &v : values) v = dist(engine);
  return values;
}

// Plain reference loops: the line shifts one element at a time, the sum runs
// in ascending index order, and every product is rounded to float on its own.
float reference_fir(float x, std::vector<float> &line, const std::vector<float> &coef) {
  for (std::size_t k = line.size() - 1; k > 0; --k) line[k] = line[k - 1];
  line[0] = x;
  float sum = 0.0f;
  for (std::size_t k = 0; k < line.size(); ++k) {
    volatile float product = line[k] * coef[k];
    sum = sum + product;
  }
  return sum;
}

void reference_lms(std::vector<float> &coef, float step, const std::vector<float> &line) {
  for (std::size_t k = 0; k < coef.size(); ++k) {
    volatile float product = step * line[k];
    coef[k] = coef[k] + product;
  }
}

TEST(Fir, OneTapStoresInputAndReturnsPlusZeroPlusProduct) {
  struct Case {
    float x, c;
  };
  // Products of -0.0 must come back as +0.0: the sum starts at +0.0.
  const Case cases[] = {{-0.0f, 1.0f}, {1.0f, -0.0f}, {-2.5f, 0.0f}, {0.0f, -3.0f},
                        {-0.0f, -0.0f}, {1.5f, -2.0f}, {0.1f, 0.3f}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "x = " << c.x << ", coef = " << c.c);
    // taps[1] lies beyond the one-tap line: nothing may be moved into it.
    float taps[2] = {7.0f, 9.0f};
    const float coef[1] = {c.c};
    const float y = fir(c.x, taps, coef, 1);
    const float expected = 0.0f + c.x * c.c;
    EXPECT_EQ(bits(y), bits(expected));
    EXPECT_FALSE(std::signbit(y) && y == 0.0f);
    EXPECT_EQ(bits(taps[0]), bits(c.x));
    EXPECT_EQ(taps[1], 9.0f);
  }
}

TEST(Fir, ZeroCoefficientsGivePlusZero) {
  // Negative samples times +0.0 and positive ones times -0.0 are all -0.0
  // products; the result is still +0.0.
  const std::vector<float> line_values = {-1.0f, -0.5f, 2.0f, -0.0f, 3.0f, -4.0f};
  for (const float zero : {0.0f, -0.0f}) {
    SCOPED_TRACE(testing::Message() << "coefficients " << (std::signbit(zero) ? "-0" : "+0"));
    std::vector<float> taps = line_values;
    const std::vector<float> coef(taps.size(), zero);
    for (const float x : {-7.0f, 7.0f}) {
      const float y = fir(x, taps.data(), coef.data(), static_cast<std::int32_t>(taps.size()));
      EXPECT_EQ(y, 0.0f);
      EXPECT_FALSE(std::signbit(y));
    }
  }
}

TEST(Fir, ShiftsLineWithinItsLength) {
  // The newest sample goes to index 0, the oldest drops off the end and
  // nothing past the end of the line is written.
  for (const std::int32_t n : {2, 3, 17}) {
    SCOPED_TRACE(testing::Message() << "n = " << n);
    std::vector<float> taps(static_cast<std::size_t>(n) + 1);
    for (std::size_t k = 0; k < taps.size(); ++k) taps[k] = static_cast<float>(k + 1);
    const std::vector<float> before = taps;
    const std::vector<float> coef(static_cast<std::size_t>(n), 1.0f);
    fir(-1.0f, taps.data(), coef.data(), n);
    EXPECT_EQ(taps[0], -1.0f);
    for (std::int32_t k = 1; k < n; ++k) EXPECT_EQ(taps[k], before[k - 1]) << "k = " << k;
    EXPECT_EQ(taps[n], before[n]) << "written past the line";
  }
}

TEST(Lms, ZeroStepLeavesCoefficientsUnchanged) {
  std::mt19937 engine(11);
  const std::vector<float> taps = random_floats(1000, engine);
  std::vector<float> coef = random_floats(1000, engine);
  const std::vector<float> before = coef;
  lms(coef.data(), 0.0f, taps.data(), 1000);
  for (std::size_t k = 0; k < coef.size(); ++k) EXPECT_EQ(bits(coef[k]), bits(before[k])) << k;
}

TEST(FirAndLms, MatchPlainLoopsBitForBit) {
  // Long enough that any vectorised or split summation would show; several
  // calls so that the shift and the update build on each other.
  constexpr std::size_t n = 3001;
  std::mt19937 engine(5);
  const std::vector<float> inputs = random_floats(6, engine);
  std::vector<float> coef = random_floats(n, engine);
  std::vector<float> taps = random_floats(n, engine);
  std::vector<float> ref_coef = coef;
  std::vector<float> ref_line = taps;

  for (std::size_t call = 0; call < inputs.size(); ++call) {
    SCOPED_TRACE(testing::Message() << "call " << call);
    const float y = fir(inputs[call], taps.data(), coef.data(), static_cast<std::int32_t>(n));
    const float ref_y = reference_fir(inputs[call], ref_line, ref_coef);
    ASSERT_EQ(bits(y), bits(ref_y)) << y << " vs " << ref_y;
    ASSERT_EQ(0, std::memcmp(taps.data(), ref_line.data(), n * sizeof(float)));

    // An awkward step, so that the products do need rounding.
    const float step = static_cast<float>(static_cast<double>(0.3f - y) * 1e-3);
    lms(coef.data(), step, taps.data(), static_cast<std::int32_t>(n));
    reference_lms(ref_coef, step, ref_line);
    ASSERT_EQ(0, std::memcmp(coef.data(), ref_coef.data(), n * sizeof(float)));
    ASSERT_EQ(0, std::memcmp(taps.data(), ref_line.data(), n * sizeof(float)))
        << "lms changed the line";
  }
}

class Delay : public testing::Test {
 protected:
  void SetUp() override {
    std::memset(delay_buf, 0, sizeof delay_buf);
    delay_pos = 0;
  }
};

TEST_F(Delay, ReturnsInputOfHundredCallsEarlier) {
  std::vector<float> passed;
  for (int call = 1; call <= 350; ++call) {
    const float x = static_cast<float>(call) * 0.25f - 3.0f;
    const float y = delay(x);
    if (call <= 100) {
      EXPECT_EQ(y, 0.0f) << "call " << call;
    } else {
      EXPECT_EQ(bits(y), bits(passed[static_cast<std::size_t>(call - 101)])) << "call " << call;
    }
    passed.push_back(x);
    if (call % 100 == 0) {
      EXPECT_EQ(delay_pos, 0u) << "after call " << call;
    } else {
      EXPECT_NE(delay_pos, 0u) << "after call " << call;
    }
  }
}

}  // namespace
