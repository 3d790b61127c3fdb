// The exact LMS engine built with each of its kernels in turn (the library
// itself always runs the fastest the processor has, so on a machine with
// AVX-512 the eight-sample blocks of the AVX2 and portable kernels would go
// untested), against the recurrence in double precision.
//
// This executable compiles the engine's sources itself and supplies its own
// select_kernel(), which hands out the kernel the test asks for.
#include <keltra/elms.h>
#include "elms/elms_kernel.h"
#include "common/simd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {
const keltra::elms::kernel *wanted = nullptr;
}

namespace keltra {
namespace elms {
const kernel &select_kernel() { return *wanted; }
}  // namespace elms
}  // namespace keltra

namespace {

struct kernel_case {
  const char *isa;
  sample_count n;
  int threads;
  std::vector<sample_count> split;
};

bool runs_here(const std::string &isa) {
  if (isa == "avx2") return keltra::simd::cpu_has_avx2_fma();
  if (isa == "avx512") return keltra::simd::cpu_has_avx512f();
  return true;
}

const keltra::elms::kernel &kernel_named(const std::string &isa) {
  if (isa == "avx2") return keltra::elms::avx2_kernel();
  if (isa == "avx512") return keltra::elms::avx512_kernel();
  return keltra::elms::generic_kernel();
}

void PrintTo(const kernel_case &c, std::ostream *os) {
  *os << c.isa << " kernel, n " << c.n << ", threads " << c.threads << ", calls of";
  for (sample_count part : c.split) *os << " " << part;
}

class EngineWithKernel : public testing::TestWithParam<kernel_case> {};

TEST_P(EngineWithKernel, FollowsTheRecurrence) {
  const kernel_case &c = GetParam();
  if (!runs_here(c.isa)) GTEST_SKIP() << c.isa << " not on this processor";
  wanted = &kernel_named(c.isa);

  const std::size_t T = 2000;
  std::mt19937 gen(3);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> x(T), d(T), y(T, std::nanf(""));
  for (std::size_t t = 0; t < T; ++t) {
    x[t] = uniform(gen);
    d[t] = 0.7f * (t >= 1 ? x[t - 1] : 0.0f) + 0.05f * uniform(gen);
  }
  const float mu = static_cast<float>(0.5 / (static_cast<double>(c.n) / 3.0));

  // The recurrence in double, steps formed from the double output.
  std::vector<double> w(static_cast<std::size_t>(c.n), 0.0), want(T);
  double largest_sum = 1.0;
  for (std::size_t t = 0; t < T; ++t) {
    double out = 0.0, weighted = 0.0;
    for (sample_count k = 0; k < c.n && static_cast<std::size_t>(k) <= t; ++k) {
      out += w[k] * x[t - k];
      weighted += std::fabs(w[k] * x[t - k]);
    }
    largest_sum = std::max(largest_sum, weighted);
    want[t] = out;
    const double step = (d[t] - out) * mu;
    for (sample_count k = 0; k < c.n && static_cast<std::size_t>(k) <= t; ++k) w[k] += step * x[t - k];
  }

  keltra_elms *f = keltra_elms_create(c.n, mu, c.threads);
  ASSERT_NE(f, nullptr);
  for (std::size_t at = 0, call = 0; at < T; ++call) {
    const auto count = std::min<std::size_t>(static_cast<std::size_t>(c.split[call % c.split.size()]), T - at);
    keltra_elms_process(x.data() + at, d.data() + at, y.data() + at, static_cast<sample_count>(count), f);
    at += count;
  }
  std::vector<float> coef(static_cast<std::size_t>(c.n));
  keltra_elms_coefficients(coef.data(), f);
  keltra_elms_destroy(f);

  // As against the ring pair (elms_test.cpp): random-walk rounding of n
  // products and T updates, lambda = 4.
  const double tol_y = 4.0 * std::sqrt(static_cast<double>(c.n) + T) * FLT_EPSILON * largest_sum;
  for (std::size_t t = 0; t < T; ++t) ASSERT_NEAR(y[t], want[t], tol_y) << c.isa << " sample " << t;
  for (sample_count k = 0; k < c.n; ++k)
    ASSERT_NEAR(coef[k], w[k], 4.0 * std::sqrt(double{T}) * FLT_EPSILON + mu * std::sqrt(double{T}) * tol_y)
        << c.isa << " weight " << k;
}

const std::vector<sample_count> kSeven{7}, kRagged{3, 16, 1, 40, 9, 2, 33, 17};

INSTANTIATE_TEST_SUITE_P(
    Kernels, EngineWithKernel,
    testing::Values(kernel_case{"generic", 37, 1, kRagged}, kernel_case{"generic", 300, 2, kSeven},
                    kernel_case{"avx2", 37, 2, kRagged}, kernel_case{"avx2", 300, 1, kSeven},
                    kernel_case{"avx2", 1001, 3, kRagged}, kernel_case{"avx512", 1001, 2, kSeven}),
    [](const testing::TestParamInfo<kernel_case> &param) {
      return std::string(param.param.isa) + "_n" + std::to_string(param.param.n) + "_threads" +
             std::to_string(param.param.threads);
    });

}  // namespace
