// Every sweep kernel of the exact LMS engine this processor can run (the
// engine itself only ever uses the fastest), against the sums it is defined
// by, taken in double: the pending updates in order, then the dot products.
#include "elms/elms_kernel.h"
#include "common/simd.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

using keltra::elms::kernel;

struct isa {
  const char *name;
  const kernel &(*get)();
  bool (*available)();
};

const isa kIsas[] = {
    {"generic", keltra::elms::generic_kernel, [] { return true; }},
    {"avx2", keltra::elms::avx2_kernel, keltra::simd::cpu_has_avx2_fma},
    {"avx512", keltra::elms::avx512_kernel, keltra::simd::cpu_has_avx512f},
};

void PrintTo(const isa &i, std::ostream *os) { *os << i.name << " kernel"; }

class EveryKernel : public testing::TestWithParam<isa> {};

TEST_P(EveryKernel, SweepAppliesPendingUpdatesThenTakesDotProducts) {
  if (!GetParam().available()) GTEST_SKIP() << GetParam().name << " not on this processor";
  const kernel &k = GetParam().get();
  std::mt19937 gen(5);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  // Lengths below, at and past every vector width, with tails of each size.
  for (std::ptrdiff_t length : {0, 1, 3, 4, 7, 8, 15, 16, 17, 33, 250, 1001}) {
    for (int pending : {1, k.block}) {
      for (int outputs : {1, k.block}) {
        const std::string what = std::string(k.name) + " length " + std::to_string(length) +
                                 " pending " + std::to_string(pending) + " outputs " +
                                 std::to_string(outputs);
        std::vector<float> w(static_cast<std::size_t>(length)), h(length + pending + outputs);
        std::vector<float> steps(static_cast<std::size_t>(pending));
        for (float &v : w) v = uniform(gen);
        for (float &v : h) v = uniform(gen);
        for (float &v : steps) v = 0.25f * uniform(gen);

        std::vector<double> want_w(w.begin(), w.end()), want_dot(outputs, 0.0);
        for (std::ptrdiff_t m = 0; m < length; ++m) {
          for (int i = 0; i < pending; ++i) want_w[m] += double{steps[i]} * h[i + m];
          for (int j = 0; j < outputs; ++j) want_dot[j] += want_w[m] * h[pending + j + m];
        }

        // Bit for bit, every weight (in the vectors or the tail) rounds its
        // updates the way the kernel declares: the engine applies pending
        // updates the same way when it reads the weights out.
        std::vector<float> exact_w = w;
        for (std::ptrdiff_t m = 0; m < length; ++m)
          for (int i = 0; i < pending; ++i)
            exact_w[m] = k.fused ? std::fma(steps[i], h[i + m], exact_w[m])
                                 : steps[i] * h[i + m] + exact_w[m];

        std::vector<float> partial(outputs, -99.0f);
        k.sweep[pending == k.block][outputs == k.block](w.data(), h.data(), length, steps.data(),
                                                        partial.data());
        // Each weight takes `pending` rounded updates (|w| <= 1 + pending / 4,
        // |h| <= 1); each sum rounds once per term on top of the weights' own
        // error.
        EXPECT_EQ(w, exact_w) << what;
        const double w_max = 1.0 + pending / 4.0;
        const double w_tol = (pending + 1.0) * FLT_EPSILON * w_max;
        for (std::ptrdiff_t m = 0; m < length; ++m)
          ASSERT_NEAR(w[m], want_w[m], w_tol) << what << " weight " << m;
        const double dot_tol = (static_cast<double>(length) + 1.0) * (w_tol + FLT_EPSILON * w_max);
        for (int j = 0; j < outputs; ++j)
          EXPECT_NEAR(partial[j], want_dot[j], dot_tol) << what << " output " << j;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Isa, EveryKernel, testing::ValuesIn(kIsas),
                         [](const testing::TestParamInfo<isa> &param) { return param.param.name; });

}  // namespace
