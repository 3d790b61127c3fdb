// The level-1 pass-throughs and OpenBLAS thread control.
#include <keltra/keltra.h>

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#ifndef KELTRA_TEST_OPENBLAS_DIR
#error "KELTRA_TEST_OPENBLAS_DIR must name the folder of the OpenBLAS keltra was built against"
#endif

namespace {

// Negative as a 64-bit length, but its low 32 bits read 3: a BLAS with 32-bit
// integers would see three elements, the 64-bit one sees none.
constexpr sample_count wrapped_three = -(sample_count{1} << 32) + 3;

using reduction_fn = float (*)(sample_count, const float *, const float *);

float dot(sample_count n, const float *x, const float *y) { return keltra_sdot(n, x, y); }
float asum(sample_count n, const float *x, const float *) { return keltra_sasum(n, x); }
float nrm2(sample_count n, const float *x, const float *) { return keltra_snrm2(n, x); }

struct ReductionCase {
  const char *name;
  reduction_fn fn;
  std::vector<float> x;
  std::vector<float> y;  // only for the dot product
  float expected;
};

void PrintTo(const ReductionCase &c, std::ostream *os) { *os << c.name; }

class KeltraReduction : public testing::TestWithParam<ReductionCase> {};

TEST_P(KeltraReduction, Computes) {
  const ReductionCase &c = GetParam();
  const float *y = c.y.empty() ? nullptr : c.y.data();
  EXPECT_FLOAT_EQ(c.fn(static_cast<sample_count>(c.x.size()), c.x.data(), y), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeltraReduction,
    testing::Values(ReductionCase{"sdot_self", dot, {1, 2, 3}, {1, 2, 3}, 14.0f},
                    ReductionCase{"sdot_signs", dot, {1, -2, 0.5f}, {3, 4, -8}, -9.0f},
                    ReductionCase{"snrm2", nrm2, {3, 4}, {}, 5.0f},
                    // The squares overflow float; the norm does not.
                    ReductionCase{"snrm2_large", nrm2, {3e30f, -4e30f}, {}, 5e30f},
                    ReductionCase{"sasum", asum, {-1, 2}, {}, 3.0f},
                    ReductionCase{"sasum_all_negative", asum, {-1.5f, -2.5f, -4}, {}, 8.0f}),
    [](const testing::TestParamInfo<ReductionCase> &param_info) { return std::string(param_info.param.name); });

// The updating routines touch exactly n elements: each array has one spare
// element past n that must keep its value.
TEST(KeltraLevel1, UpdatesTouchExactlyNElements) {
  constexpr float spare = 99.0f;

  std::vector<float> x{1, -2, 3, spare};
  keltra_sscal(3, -2.0f, x.data());
  EXPECT_EQ(x, (std::vector<float>{-2, 4, -6, spare}));

  std::vector<float> y{0, 0, 0, spare};
  keltra_scopy(3, x.data(), y.data());
  EXPECT_EQ(y, (std::vector<float>{-2, 4, -6, spare}));

  const std::vector<float> a{1, 2, 3, spare};
  std::vector<float> b{10, 20, 30, spare};
  keltra_saxpy(3, 0.5f, a.data(), b.data());
  EXPECT_EQ(b, (std::vector<float>{10.5f, 21, 31.5f, spare}));
}

// Lengths of zero or below do nothing and reduce to 0, and lengths are
// 64 bits wide all the way into OpenBLAS.
class KeltraNonPositiveLength : public testing::TestWithParam<sample_count> {};

TEST_P(KeltraNonPositiveLength, TouchesNothingAndReducesToZero) {
  const sample_count n = GetParam();
  const std::vector<float> x{1, 2, 3};
  EXPECT_EQ(keltra_sdot(n, x.data(), x.data()), 0.0f);
  EXPECT_EQ(keltra_sasum(n, x.data()), 0.0f);
  EXPECT_EQ(keltra_snrm2(n, x.data()), 0.0f);

  std::vector<float> y{4, 5, 6};
  keltra_sscal(n, 2.0f, y.data());
  keltra_scopy(n, x.data(), y.data());
  keltra_saxpy(n, 1.0f, x.data(), y.data());
  EXPECT_EQ(y, (std::vector<float>{4, 5, 6}));
}

INSTANTIATE_TEST_SUITE_P(Lengths, KeltraNonPositiveLength,
                         testing::Values(sample_count{0}, sample_count{-1}, wrapped_three),
                         [](const testing::TestParamInfo<sample_count> &param_info) {
                           return param_info.param == wrapped_three ? std::string("wrapped_three")
                                  : param_info.param == 0          ? std::string("zero")
                                                             : std::string("minus_one");
                         });

// The OpenBLAS that libkeltra loaded is the one in this process, so its own
// functions can be looked up and asked directly.
template <typename Fn>
Fn openblas_function(const char *name) {
  void *address = dlsym(RTLD_DEFAULT, name);
  EXPECT_NE(address, nullptr) << name << " is not loaded";
  return reinterpret_cast<Fn>(address);
}

TEST(KeltraThreads, ReportWhatOpenBlasReports) {
  const auto procs = openblas_function<int (*)()>("openblas_get_num_procs");
  const auto threads = openblas_function<int (*)()>("openblas_get_num_threads");
  ASSERT_NE(procs, nullptr);
  ASSERT_NE(threads, nullptr);

  EXPECT_GE(keltra_get_num_procs(), 1);
  EXPECT_EQ(keltra_get_num_procs(), procs());

  const int32_t initial = keltra_get_num_threads();
  for (int32_t count : {1, 2, 3}) {
    keltra_set_num_threads(count);
    const int32_t reported = keltra_get_num_threads();
    EXPECT_EQ(reported, threads()) << "after setting " << count;
    if (std::string(KELTRA_TEST_OPENBLAS_VARIANT) == "serial") {
      EXPECT_EQ(reported, 1) << "a serial OpenBLAS runs one thread whatever is set";
    }
  }
  keltra_set_num_threads(initial);
}

std::string real_path(const std::string &path) {
  char *resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return path;
  std::string result(resolved);
  std::free(resolved);
  return result;
}

// libkeltra's RUNPATH picks the OpenBLAS variant chosen at build time over
// the system's default libopenblas64.so.0.
TEST(KeltraThreads, LoadsTheConfiguredOpenBlasVariant) {
  void *address = dlsym(RTLD_DEFAULT, "openblas_get_num_threads");
  ASSERT_NE(address, nullptr);
  Dl_info info{};
  ASSERT_NE(dladdr(address, &info), 0);
  ASSERT_NE(info.dli_fname, nullptr);
  std::string file = real_path(info.dli_fname);
  const std::string folder = file.substr(0, file.find_last_of('/'));
  EXPECT_EQ(folder, real_path(KELTRA_TEST_OPENBLAS_DIR)) << "loaded " << info.dli_fname;
}

}  // namespace
