// Bad arguments to the ring kernels: a length that is no ring (n <= 0, or
// more taps than the address space holds), a position outside 0 .. n-1, an
// age outside 0 .. n-1. Each kernel must touch nothing, return 0 and leave
// the position alone. The arrays are allocated at their exact sizes, so the
// sanitizer build also catches a read or write just outside them.
#include <keltra/keltra.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace {

constexpr sample_count kMin = std::numeric_limits<sample_count>::min();
constexpr sample_count kMax = std::numeric_limits<sample_count>::max();
// One more tap than a ring of 2 n floats can have in a 64-bit address space.
constexpr sample_count kTooLong =
    static_cast<sample_count>(PTRDIFF_MAX / (2 * sizeof(float))) + 1;

// A ring of four taps whose every element is distinct, coefficients alike.
constexpr sample_count kTaps = 4;
struct Arrays {
  std::unique_ptr<float[]> ring{new float[2 * kTaps]};
  std::unique_ptr<float[]> coef{new float[kTaps]};
  Arrays() {
    for (sample_count i = 0; i < 2 * kTaps; ++i) ring[i] = 1.0f + static_cast<float>(i);
    for (sample_count i = 0; i < kTaps; ++i) coef[i] = 0.5f + static_cast<float>(i);
  }
  std::vector<float> snapshot() const {
    std::vector<float> all(ring.get(), ring.get() + 2 * kTaps);
    all.insert(all.end(), coef.get(), coef.get() + kTaps);
    return all;
  }
};

enum class Kernel { fir, put, get, lms };

const char *name_of(Kernel k) {
  switch (k) {
    case Kernel::fir: return "fir";
    case Kernel::put: return "put_lms_buf";
    case Kernel::get: return "get_fir_lms_buf";
    case Kernel::lms: return "lms";
  }
  return "?";
}

struct BadRing {
  const char *name;
  sample_count n;
  sample_count pos;
};

void PrintTo(Kernel k, std::ostream *os) { *os << name_of(k); }
void PrintTo(const BadRing &b, std::ostream *os) { *os << "n = " << b.n << ", pos = " << b.pos; }

// The kernel's result (0 for those without one) and the position afterwards.
std::tuple<float, sample_count> call(Kernel kernel, Arrays &a, sample_count n, sample_count pos,
                                     sample_count k) {
  switch (kernel) {
    case Kernel::fir: return {keltra_fir(9.0f, a.ring.get(), a.coef.get(), n, &pos), pos};
    case Kernel::put: keltra_put_lms_buf(9.0f, a.ring.get(), n, &pos); return {0.0f, pos};
    case Kernel::get: return {keltra_get_fir_lms_buf(a.ring.get(), k, n, pos), pos};
    case Kernel::lms: keltra_lms(a.coef.get(), 1.0f, a.ring.get(), n, pos); return {0.0f, pos};
  }
  return {-1.0f, -1};
}

void expect_untouched(Kernel kernel, sample_count n, sample_count pos, sample_count k) {
  Arrays a;
  const std::vector<float> before = a.snapshot();
  const auto [result, pos_after] = call(kernel, a, n, pos, k);
  EXPECT_EQ(result, 0.0f);
  EXPECT_EQ(pos_after, pos);
  EXPECT_EQ(a.snapshot(), before) << "an array was written";
}

class KeltraBadRing : public testing::TestWithParam<std::tuple<Kernel, BadRing>> {};

TEST_P(KeltraBadRing, TouchesNothing) {
  const auto &[kernel, bad] = GetParam();
  expect_untouched(kernel, bad.n, bad.pos, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeltraBadRing,
    testing::Combine(testing::Values(Kernel::fir, Kernel::put, Kernel::get, Kernel::lms),
                     testing::Values(BadRing{"n_zero", 0, 0},
                                     BadRing{"n_minus_one", -1, 0},
                                     BadRing{"n_negative_pos_inside_abs", -kTaps, 2},
                                     BadRing{"n_min", kMin, 0},
                                     BadRing{"n_max", kMax, 0},
                                     BadRing{"n_past_address_space", kTooLong, 0},
                                     BadRing{"pos_minus_one", kTaps, -1},
                                     BadRing{"pos_minus_two", kTaps, -2},
                                     BadRing{"pos_n", kTaps, kTaps},
                                     BadRing{"pos_min", kTaps, kMin},
                                     BadRing{"pos_max", kTaps, kMax})),
    [](const auto &param_info) {
      return std::string(name_of(std::get<0>(param_info.param))) + "_" +
             std::get<1>(param_info.param).name;
    });

// The age is checked on its own: a valid ring with an age outside it.
class KeltraBadAge : public testing::TestWithParam<sample_count> {};

TEST_P(KeltraBadAge, ReadsNothing) {
  for (sample_count pos = 0; pos < kTaps; ++pos) {
    SCOPED_TRACE("pos = " + std::to_string(pos));
    expect_untouched(Kernel::get, kTaps, pos, GetParam());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, KeltraBadAge,
                         testing::Values(-1, -kTaps - 1, kTaps, 2 * kTaps, kMin, kMax),
                         [](const testing::TestParamInfo<sample_count> &param_info) {
                           const sample_count k = param_info.param;
                           return k == kMin    ? std::string("lowest")
                                  : k == kMax  ? std::string("highest")
                                  : k < 0      ? "minus_" + std::to_string(-k)
                                               : std::to_string(k);
                         });

// The first good values past the bad ones still work: the largest position
// and the oldest age.
TEST(KeltraBadArguments, EdgesOfTheValidRangeStillWork) {
  Arrays a;
  sample_count pos = kTaps - 1;
  // At the last position the newest sample wraps round to slot 0, so the
  // oldest sits in slot n - 1.
  EXPECT_EQ(keltra_get_fir_lms_buf(a.ring.get(), kTaps - 1, kTaps, pos), a.ring[kTaps - 1]);
  keltra_put_lms_buf(-7.0f, a.ring.get(), kTaps, &pos);
  EXPECT_EQ(pos, kTaps - 2);
  EXPECT_EQ(a.ring[kTaps - 1], -7.0f);
  EXPECT_EQ(a.ring[2 * kTaps - 1], -7.0f);
  EXPECT_EQ(keltra_get_fir_lms_buf(a.ring.get(), 0, kTaps, pos), -7.0f);
}

}  // namespace
