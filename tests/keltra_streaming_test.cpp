// The streaming kernels over the doubled sample ring: where each push lands,
// how the position steps and wraps, what the window holds, and long runs of
// keltra_fir (alone and with keltra_lms) against plain reference loops.
#include <keltra/keltra.h>

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <deque>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

// The caller's side of one filter, started the documented way: all 2n
// elements zero and the position 0.
struct Ring {
  explicit Ring(sample_count taps) : n(taps), buf(static_cast<std::size_t>(2 * taps), 0.0f) {}

  float fir(float x, const std::vector<float> &coef) {
    return keltra_fir(x, buf.data(), coef.data(), n, &pos);
  }
  void put(float x) { keltra_put_lms_buf(x, buf.data(), n, &pos); }
  float get(sample_count k) const { return keltra_get_fir_lms_buf(buf.data(), k, n, pos); }
  float at(sample_count i) const { return buf[static_cast<std::size_t>(i)]; }

  sample_count n;
  std::vector<float> buf;
  sample_count pos = 0;
};

TEST(KeltraRing, SingleTapUsesBothSlotsAndStaysAtZero) {
  Ring ring(1);
  const std::vector<float> coef{-1.5f};
  for (float x : {2.0f, -3.25f, 1e-3f}) {
    EXPECT_EQ(ring.fir(x, coef), x * -1.5f) << "x = " << x;
    EXPECT_EQ(ring.at(0), x);
    EXPECT_EQ(ring.at(1), x);
    EXPECT_EQ(ring.pos, 0);
  }
  ring.put(7.0f);
  EXPECT_EQ(ring.at(0), 7.0f);
  EXPECT_EQ(ring.at(1), 7.0f);
  EXPECT_EQ(ring.pos, 0);
  EXPECT_EQ(ring.get(0), 7.0f);
}

// Both pushing kernels must walk the ring the same way, so one table drives
// both: for every push, the slot written, the position, the mirror invariant
// and the whole history read back by age against a plain delay line.
struct PushCase {
  sample_count n;
  bool through_fir;
};

void PrintTo(const PushCase &c, std::ostream *os) {
  *os << (c.through_fir ? "keltra_fir" : "keltra_put_lms_buf") << ", n = " << c.n;
}

class KeltraRingPush : public testing::TestWithParam<PushCase> {};

TEST_P(KeltraRingPush, WalksDownWrapsAndKeepsHistory) {
  const sample_count n = GetParam().n;
  Ring ring(n);
  const std::vector<float> coef(static_cast<std::size_t>(n), 0.5f);
  std::deque<float> history(static_cast<std::size_t>(n), 0.0f);  // newest first

  const int pushes = static_cast<int>(3 * n + 2);
  for (int i = 0; i < pushes; ++i) {
    const float x = static_cast<float>(i) + 1.5f;  // distinct, never zero
    const sample_count slot = ring.pos;
    if (GetParam().through_fir) {
      ring.fir(x, coef);
    } else {
      ring.put(x);
    }
    history.push_front(x);
    history.pop_back();

    SCOPED_TRACE(testing::Message() << "after push " << i + 1);
    EXPECT_EQ(ring.at(slot), x);
    EXPECT_EQ(ring.at(slot + n), x);
    // One push from 0 gives n-1; every n pushes bring it back to 0.
    EXPECT_EQ(ring.pos, (n - (i + 1) % n) % n);
    for (sample_count j = 0; j < n; ++j) ASSERT_EQ(ring.at(j), ring.at(j + n)) << "j = " << j;
    for (sample_count k = 0; k < n; ++k)
      ASSERT_EQ(ring.get(k), history[static_cast<std::size_t>(k)]) << "age " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(Lengths, KeltraRingPush,
                         testing::Values(PushCase{1, false}, PushCase{1, true}, PushCase{2, false},
                                         PushCase{2, true}, PushCase{4, false}, PushCase{7, true},
                                         PushCase{64, false}, PushCase{64, true}),
                         [](const testing::TestParamInfo<PushCase> &param_info) {
                           return std::string(param_info.param.through_fir ? "fir" : "put") + "_n" +
                                  std::to_string(param_info.param.n);
                         });

TEST(KeltraRing, FourTapWindowIsNewestFirst) {
  Ring ring(4);
  for (float x : {1.0f, 2.0f, 3.0f}) ring.put(x);
  const float expected_ages[] = {3.0f, 2.0f, 1.0f, 0.0f};
  for (sample_count k = 0; k < 4; ++k) EXPECT_EQ(ring.get(k), expected_ages[k]) << "age " << k;

  // With the fourth sample the window is 4, 3, 2, 1.
  const struct {
    std::vector<float> coef;
    float y;
  } cases[] = {
      {{1, 0, 0, 0}, 4.0f},
      {{0, 0, 0, 1}, 1.0f},
      {{1, 2, 3, 4}, 20.0f},
  };
  for (const auto &c : cases) {
    Ring copy = ring;
    EXPECT_EQ(copy.fir(4.0f, c.coef), c.y) << "coef " << testing::PrintToString(c.coef);
  }
}

// Error bound for an n-term single-precision dot product of float inputs:
// whatever order OpenBLAS sums in (blocked, vectorised, with or without fused
// multiply-adds), |computed - exact| <= gamma_n * sum |terms|, where
// gamma_n = n u / (1 - n u) and u = FLT_EPSILON / 2. n * FLT_EPSILON is
// about twice that, which leaves room without hiding a wrong term: one
// misplaced sample moves the result by a whole term, far more than this.
double dot_tolerance(std::size_t n, double sum_abs_terms) {
  return static_cast<double>(n) * FLT_EPSILON * sum_abs_terms;
}

std::vector<float> uniform_floats(std::size_t count, std::mt19937 &engine) {
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> values(count);
  for (float &v : values) v = dist(engine);
  return values;
}

// A few thousand samples through a long filter, several wraps of the ring,
// against a shifting delay line summed in double. Products of two floats
// are exact in double and the double sum adds error far below the float
// bound, so the reference stands for the exact result.
TEST(KeltraFirStream, MatchesShiftingDelayLine) {
  constexpr std::size_t n = 1000;
  constexpr std::size_t samples = 4500;
  std::mt19937 engine(20261216);
  const std::vector<float> coef = uniform_floats(n, engine);
  const std::vector<float> input = uniform_floats(samples, engine);

  Ring ring(static_cast<sample_count>(n));
  std::deque<float> line(n, 0.0f);  // newest first
  for (std::size_t t = 0; t < samples; ++t) {
    line.push_front(input[t]);
    line.pop_back();
    double exact = 0.0;
    double sum_abs = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
      const double term = static_cast<double>(coef[k]) * static_cast<double>(line[k]);
      exact += term;
      sum_abs += std::fabs(term);
    }
    const float y = ring.fir(input[t], coef);
    ASSERT_NEAR(y, exact, dot_tolerance(n, sum_abs)) << "sample " << t;
  }
}

// The adaptive loop of the programs (e = d - y, step = mu * e, then
// keltra_lms) identifying an unknown FIR plant, against the same loop run in
// double from the same float inputs.
//
// The bound on how far the float coefficients may drift from the double
// ones is built up step by step. One exact step maps coefficients c to
//     c + mu * (d - s.c) * s,
// and for two coefficient vectors under the same window s and desired d the
// difference is multiplied by (I - mu s s^T), whose 2-norm is at most 1
// while mu |s|^2 <= 2 (here mu = 1.5/n with |s_k| <= 1). So the distance
// grows by at most the 2-norm of what the float step itself adds to an exact
// step from the same coefficients, delta, which each component bounds as
//     |delta_k| <= eps (|c'_k| + |step s_k|) + E_step |s_k|,
//     E_step = eps |step| + mu (eps |e| + E_y),
// with E_y the dot-product bound of the output above and eps = FLT_EPSILON
// per rounding (twice the unit roundoff). The double loop's own rounding is
// some nine orders of magnitude smaller and is covered by a tiny allowance.
TEST(KeltraAdaptiveStream, FirAndLmsTrackDoubleLoop) {
  constexpr std::size_t n = 256;
  constexpr int iterations = 4000;
  const float mu = 1.5f / static_cast<float>(n);
  const double eps = FLT_EPSILON;

  std::mt19937 engine(4000256);
  std::vector<float> plant = uniform_floats(n, engine);
  for (std::size_t k = 0; k < n; ++k) plant[k] *= 0.25f;
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);

  Ring ring(static_cast<sample_count>(n));
  std::vector<float> coef(n, 0.0f);
  std::vector<double> ref(n, 0.0);
  std::deque<float> line(n, 0.0f);  // newest first
  double bound = 0.0;               // on |coef - ref|_2

  for (int t = 0; t < iterations; ++t) {
    const float x = dist(engine);
    line.push_front(x);
    line.pop_back();
    double plant_out = 0.0;
    for (std::size_t k = 0; k < n; ++k) plant_out += static_cast<double>(plant[k]) * line[k];
    const float d = static_cast<float>(plant_out);

    double exact_y = 0.0;
    double sum_abs = 0.0;
    double ref_y = 0.0;
    double window_norm2 = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
      exact_y += static_cast<double>(coef[k]) * line[k];
      sum_abs += std::fabs(static_cast<double>(coef[k]) * line[k]);
      ref_y += ref[k] * line[k];
      window_norm2 += static_cast<double>(line[k]) * line[k];
    }
    const double e_y = dot_tolerance(n, sum_abs);

    const float y = ring.fir(x, coef);
    // |y - ref_y| <= |y - s.coef| + |s.(coef - ref)|
    ASSERT_NEAR(y, ref_y, e_y + std::sqrt(window_norm2) * bound + 1e-9) << "iteration " << t;

    const float e = d - y;
    const float step = mu * e;
    keltra_lms(coef.data(), step, ring.buf.data(), ring.n, ring.pos);

    const double ref_step = static_cast<double>(mu) * (static_cast<double>(d) - ref_y);
    const double e_step = eps * std::fabs(step) + mu * (eps * std::fabs(e) + e_y);
    double delta2 = 0.0;
    double dist2 = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
      const double s = line[k];
      ref[k] += ref_step * s;
      const double delta_k = eps * (std::fabs(coef[k]) + std::fabs(step * s)) + e_step * std::fabs(s);
      delta2 += delta_k * delta_k;
      dist2 += (coef[k] - ref[k]) * (coef[k] - ref[k]);
    }
    bound += std::sqrt(delta2) + 1e-12;
    ASSERT_LE(std::sqrt(dist2), bound) << "iteration " << t;
  }

  // The loop did adapt: the coefficients have found the plant.
  double miss2 = 0.0;
  double plant2 = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    miss2 += (coef[k] - plant[k]) * (coef[k] - plant[k]);
    plant2 += static_cast<double>(plant[k]) * plant[k];
  }
  EXPECT_LT(std::sqrt(miss2), 0.01 * std::sqrt(plant2));
}

}  // namespace
