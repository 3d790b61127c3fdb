// What one non-finite sample does, as the headers document it. The ring
// kernels: the FIR output is non-finite exactly while the sample is in the
// window and recovers after n pushes; the LMS coefficients never recover.
// The convolution engines: the outputs before the sample are those of the
// signal without it, even when it arrives inside a whole block. The adaptive
// engines: the sample never reaches the weights (the updates it would spoil
// are skipped), and the outputs are finite again once it has left the
// filter. And subnormal inputs, which every engine reads as zero inside its
// calls, in the caller's floating-point mode otherwise.
#include <keltra/conv.h>
#include <keltra/convm.h>
#include <keltra/elms.h>
#include <keltra/fdaf.h>
#include <keltra/keltra.h>

#include <gtest/gtest.h>

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "support/signals.h"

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

// ---- the convolution engines ----

using floats = std::vector<float>;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

struct conv_fault_case {
  const char *name;
  std::size_t n;
  sample_count block;
  std::size_t call;  // samples per call
  std::size_t at;    // the non-finite sample's position
  std::size_t inputs, outputs;  // 1 x 1: keltra_conv, else keltra_convm
  float value;
};

void PrintTo(const conv_fault_case &c, std::ostream *os) {
  *os << c.n << " taps, block " << c.block << ", calls of " << c.call << ", " << c.value
      << " at " << c.at << ", " << c.inputs << " x " << c.outputs;
}

class ConvNonFinite : public testing::TestWithParam<conv_fault_case> {};

// The sample spoils the output at its position and leaves every output
// before it as the double-precision direct sum gives it (within 1e-5 of the
// outputs' RMS), the last input of the matrix carrying it.
TEST_P(ConvNonFinite, OutputsBeforeTheSampleStayExact) {
  const conv_fault_case &c = GetParam();
  const std::size_t length = c.at + 4 * static_cast<std::size_t>(c.block) + c.call;
  std::vector<std::vector<float>> h, x;
  for (std::size_t p = 0; p < c.inputs * c.outputs; ++p) {
    h.push_back(keltra_test::random_signal(c.n, 30 + static_cast<unsigned>(p)));
  }
  for (std::size_t i = 0; i < c.inputs; ++i) {
    x.push_back(keltra_test::random_signal(length, 40 + static_cast<unsigned>(i)));
  }
  std::vector<float> coef;
  for (const auto &f : h) coef.insert(coef.end(), f.begin(), f.end());
  std::vector<std::vector<double>> ref(c.outputs, std::vector<double>(c.at));
  for (std::size_t o = 0; o < c.outputs; ++o) {
    for (std::size_t t = 0; t < c.at; ++t) {
      for (std::size_t i = 0; i < c.inputs; ++i) {
        ref[o][t] += keltra_test::direct_sum(h[o * c.inputs + i], x[i], t);
      }
    }
  }
  x.back()[c.at] = c.value;

  std::vector<std::vector<float>> y(c.outputs, std::vector<float>(length));
  const bool matrix = c.inputs * c.outputs > 1;
  keltra_conv *conv = nullptr;
  keltra_convm *m = nullptr;
  if (matrix) {
    m = keltra_convm_create(coef.data(), sample_count(c.n), sample_count(c.inputs),
                            sample_count(c.outputs), c.block);
    ASSERT_NE(m, nullptr);
  } else {
    conv = keltra_conv_create(coef.data(), sample_count(c.n), c.block);
    ASSERT_NE(conv, nullptr);
  }
  for (std::size_t t = 0; t < length; t += c.call) {
    const std::size_t count = std::min(c.call, length - t);
    std::vector<const float *> in;
    std::vector<float *> out;
    for (auto &v : x) in.push_back(v.data() + t);
    for (auto &v : y) out.push_back(v.data() + t);
    ASSERT_EQ(matrix ? keltra_convm_process(in.data(), out.data(), sample_count(count), m)
                     : keltra_conv_process(in[0], out[0], sample_count(count), conv),
              0);
  }
  keltra_conv_destroy(conv);
  keltra_convm_destroy(m);

  for (std::size_t o = 0; o < c.outputs; ++o) {
    double square_sum = 0.0;
    for (double v : ref[o]) square_sum += v * v;
    const double tolerance = 1e-5 * std::sqrt(square_sum / double(c.at));
    for (std::size_t t = 0; t < c.at; ++t) {
      ASSERT_LE(std::fabs(y[o][t] - ref[o][t]), tolerance) << "output " << o << ", y[" << t
                                                           << "] = " << y[o][t];
    }
    EXPECT_FALSE(std::isfinite(y[o][c.at])) << "output " << o;
  }
}

// Whole blocks handed over in one call go through FFT products (the cases
// the engines spoiled the block's earlier outputs in); partial ones in
// direct form.
const conv_fault_case kConvFaults[] = {
    {"nan_in_a_block_of_1024", 4800, 1024, 1024, 500, 1, 1, kNaN},
    {"inf_in_calls_of_many_blocks", 300000, 64, 4096, 2000, 1, 1, kInf},
    {"minus_inf_last_of_a_block", 3000, 256, 256, 1023, 1, 1, -kInf},
    {"nan_first_of_a_block", 3000, 256, 4096, 1024, 1, 1, kNaN},
    {"nan_head_only", 200, 256, 512, 300, 1, 1, kNaN},
    {"nan_partial_calls", 3000, 64, 37, 1000, 1, 1, kNaN},
    {"nan_matrix", 2000, 128, 1000, 777, 2, 2, kNaN},
};

INSTANTIATE_TEST_SUITE_P(Faults, ConvNonFinite, testing::ValuesIn(kConvFaults),
                         [](const testing::TestParamInfo<conv_fault_case> &param_info) {
                           return std::string(param_info.param.name);
                         });

// ---- the adaptive engines ----

// A system to identify: d is a short FIR of x (uniform in [-1, 1]) plus a
// little noise. The fault replaces x[at] or d[at].
struct stream {
  floats x, d;
};

struct fault {
  const char *name;
  bool in_desired;  // d[at] instead of x[at]
  float value;
};

const fault kFaults[] = {
    {"nan_input", false, kNaN},        {"inf_input", false, kInf},
    {"minus_inf_input", false, -kInf}, {"nan_desired", true, kNaN},
    {"inf_desired", true, kInf},
};

constexpr sample_count kEngineTaps = 64;
constexpr std::size_t kLength = 8000;
constexpr std::size_t kFaultAt = 4007;
const float kSystem[] = {0.0f, 0.8f, -0.3f, 0.1f};

stream make_stream(const fault *f) {
  std::mt19937 gen(11);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  stream s{floats(kLength), floats(kLength)};
  for (float &v : s.x) v = uniform(gen);
  for (std::size_t t = 0; t < kLength; ++t) {
    float sum = 0.0f;
    for (std::size_t k = 0; k < std::size(kSystem) && k <= t; ++k) sum += kSystem[k] * s.x[t - k];
    s.d[t] = sum + 0.01f * uniform(gen);
  }
  if (f != nullptr) (f->in_desired ? s.d : s.x)[kFaultAt] = f->value;
  return s;
}

// Largest distance of learnt taps from the system's.
double distance_from_system(const floats &coef) {
  double worst = 0.0;
  for (std::size_t k = 0; k < coef.size(); ++k) {
    const float want = k < std::size(kSystem) ? kSystem[k] : 0.0f;
    worst = std::max(worst, std::fabs(static_cast<double>(coef[k]) - want));
  }
  return std::isnan(worst) ? kInf : worst;
}

bool all_finite(const floats &v, std::size_t from, std::size_t to) {
  return std::all_of(v.begin() + static_cast<std::ptrdiff_t>(from),
                     v.begin() + static_cast<std::ptrdiff_t>(to),
                     [](float a) { return std::isfinite(a); });
}

bool same_bits(const float *a, const float *b, std::size_t count) {
  return std::memcmp(a, b, count * sizeof(float)) == 0;
}

void PrintTo(const fault &f, std::ostream *os) {
  *os << (f.in_desired ? "desired" : "input") << " sample " << kFaultAt << " = " << f.value;
}

std::string fault_name(const testing::TestParamInfo<fault> &info) { return info.param.name; }

class FdafNonFinite : public testing::TestWithParam<fault> {};

// The block holding the fault (and, for an input, every block while it is in
// the filter) leaves the weights exactly as they were; the filter learnt
// before goes on, and the outputs are finite n + 2 block samples on.
TEST_P(FdafNonFinite, SkipsTheUpdatesAndRecovers) {
  constexpr sample_count kBlock = 16;
  const fault &f = GetParam();
  const stream s = make_stream(&f);
  const stream clean = make_stream(nullptr);
  keltra_fdaf *engine = keltra_fdaf_create(kEngineTaps, kBlock, 0.2f);
  keltra_fdaf *control = keltra_fdaf_create(kEngineTaps, kBlock, 0.2f);
  ASSERT_TRUE(engine != nullptr && control != nullptr);

  floats y(kLength), y_clean(kLength);
  floats before(kEngineTaps), after(kEngineTaps);
  const std::size_t fault_block = kFaultAt / kBlock * kBlock;
  for (std::size_t t = 0; t < kLength; t += kBlock) {
    if (t == fault_block) {
      ASSERT_EQ(keltra_fdaf_coefficients(before.data(), engine), 0);
    }
    ASSERT_EQ(keltra_fdaf_process(s.x.data() + t, s.d.data() + t, y.data() + t, kBlock, engine), 0);
    ASSERT_EQ(keltra_fdaf_process(clean.x.data() + t, clean.d.data() + t, y_clean.data() + t,
                                  kBlock, control),
              0);
    if (t == fault_block) {
      ASSERT_EQ(keltra_fdaf_coefficients(after.data(), engine), 0);
    }
  }
  EXPECT_TRUE(same_bits(before.data(), after.data(), before.size()))
      << "the block with the fault changed the weights";
  EXPECT_TRUE(same_bits(y.data(), y_clean.data(), fault_block)) << "outputs before the fault";
  EXPECT_TRUE(all_finite(y, kFaultAt + kEngineTaps + 2 * kBlock, kLength));
  if (f.in_desired) {
    EXPECT_TRUE(all_finite(y, 0, kLength)) << "y never depends on d[t]";
  }

  floats coef(kEngineTaps), coef_clean(kEngineTaps);
  ASSERT_EQ(keltra_fdaf_coefficients(coef.data(), engine), 0);
  ASSERT_EQ(keltra_fdaf_coefficients(coef_clean.data(), control), 0);
  // The clean run ends within noise of the system; the faulted one, having
  // missed a few blocks of learning, as close.
  const double clean_distance = distance_from_system(coef_clean);
  EXPECT_LT(clean_distance, 0.02);
  EXPECT_LT(distance_from_system(coef), 2.0 * clean_distance + 0.01);
  keltra_fdaf_destroy(engine);
  keltra_fdaf_destroy(control);
}

INSTANTIATE_TEST_SUITE_P(Faults, FdafNonFinite, testing::ValuesIn(kFaults), fault_name);

// The exact LMS recurrence with the documented policy, through the ring
// kernels: the non-finite input is held as 0, the samples whose window holds
// it output NaN and do not update, and a non-finite step is no update.
struct reference_run {
  floats y, coef;
  double max_weighted_sum = 0.0;
};

reference_run reference(const stream &s, sample_count n, float mu) {
  reference_run r{floats(kLength), floats(static_cast<std::size_t>(n))};
  floats ring(2 * static_cast<std::size_t>(n));
  sample_count pos = 0;
  std::size_t since_bad = static_cast<std::size_t>(n);
  for (std::size_t t = 0; t < kLength; ++t) {
    const bool bad = !std::isfinite(s.x[t]);
    since_bad = bad ? 0 : since_bad + 1;
    const float y = keltra_fir(bad ? 0.0f : s.x[t], ring.data(), r.coef.data(), n, &pos);
    const bool poisoned = since_bad < static_cast<std::size_t>(n);
    float step = static_cast<float>(static_cast<double>(s.d[t] - y) * static_cast<double>(mu));
    if (poisoned || !std::isfinite(step)) step = 0.0f;
    const float *window = ring.data() + (pos + 1) % n;  // newest first
    double weighted = 0.0;
    for (sample_count k = 0; k < n; ++k) weighted += std::fabs(r.coef[k] * window[k]);
    r.max_weighted_sum = std::max(r.max_weighted_sum, weighted);
    keltra_lms(r.coef.data(), step, ring.data(), n, pos);
    r.y[t] = poisoned ? kNaN : y;
  }
  return r;
}

struct elms_fault_case {
  fault f;
  int threads;
};

void PrintTo(const elms_fault_case &c, std::ostream *os) {
  PrintTo(c.f, os);
  *os << ", threads " << c.threads;
}

class ElmsNonFinite : public testing::TestWithParam<elms_fault_case> {};

// Against the recurrence with the same policy, within the rounding of two
// float implementations of it (as in elms_test.cpp: 4 sqrt(n + T) eps S for
// the outputs), fed in calls of ragged sizes.
TEST_P(ElmsNonFinite, FollowsTheRecurrenceWithTheUpdatesSkipped) {
  const elms_fault_case &c = GetParam();
  const float mu = 0.01f;
  const stream s = make_stream(&c.f);
  const reference_run ref = reference(s, kEngineTaps, mu);
  keltra_elms *engine = keltra_elms_create(kEngineTaps, mu, c.threads);
  ASSERT_NE(engine, nullptr);
  floats y(kLength);
  const sample_count calls[] = {1, 37, 256, 5, 1000};
  std::size_t at = 0;
  for (std::size_t call = 0; at < kLength; ++call) {
    const auto count = std::min<std::size_t>(static_cast<std::size_t>(calls[call % 5]), kLength - at);
    ASSERT_EQ(keltra_elms_process(s.x.data() + at, s.d.data() + at, y.data() + at,
                                  static_cast<sample_count>(count), engine),
              0);
    at += count;
  }
  floats coef(kEngineTaps);
  ASSERT_EQ(keltra_elms_coefficients(coef.data(), engine), 0);
  keltra_elms_destroy(engine);

  const double eps = FLT_EPSILON;
  const double tol_y = 4.0 * std::sqrt(static_cast<double>(kEngineTaps + kLength)) * eps *
                       std::max(ref.max_weighted_sum, 1.0);
  const double tol_w = 4.0 * std::sqrt(static_cast<double>(kLength)) * eps +
                       static_cast<double>(mu) * std::sqrt(static_cast<double>(kLength)) * tol_y;
  for (std::size_t t = 0; t < kLength; ++t) {
    if (std::isnan(ref.y[t])) {
      ASSERT_TRUE(std::isnan(y[t])) << "t = " << t;
    } else {
      ASSERT_LE(std::fabs(static_cast<double>(y[t]) - ref.y[t]), tol_y) << "t = " << t;
    }
  }
  for (std::size_t k = 0; k < coef.size(); ++k) {
    ASSERT_LE(std::fabs(static_cast<double>(coef[k]) - ref.coef[k]), tol_w) << "k = " << k;
  }
  // Finite again exactly once the input has left the window, and still
  // identifying the system.
  EXPECT_TRUE(all_finite(y, c.f.in_desired ? 0 : kFaultAt + kEngineTaps, kLength));
  EXPECT_LT(distance_from_system(coef), 0.05);
}

std::string elms_fault_name(const testing::TestParamInfo<elms_fault_case> &info) {
  return std::string(info.param.f.name) + "_threads_" + std::to_string(info.param.threads);
}

std::vector<elms_fault_case> elms_fault_cases() {
  std::vector<elms_fault_case> cases;
  for (const fault &f : kFaults) {
    for (int threads : {1, 2}) cases.push_back({f, threads});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Faults, ElmsNonFinite, testing::ValuesIn(elms_fault_cases()),
                         elms_fault_name);

// Non-finite inputs in a row, and a stretch of them longer than a job: each
// is held as 0, and the engine comes back to the recurrence.
TEST(ElmsNonFiniteRuns, RunsOfNonFiniteInputs) {
  const float mu = 0.01f;
  stream s = make_stream(nullptr);
  for (std::size_t t = 3000; t < 3100; ++t) s.x[t] = (t % 3 == 0) ? kNaN : kInf;
  s.x[5000] = kNaN;
  s.x[5002] = -kInf;
  const reference_run ref = reference(s, kEngineTaps, mu);
  keltra_elms *engine = keltra_elms_create(kEngineTaps, mu, 2);
  ASSERT_NE(engine, nullptr);
  floats y(kLength);
  ASSERT_EQ(keltra_elms_process(s.x.data(), s.d.data(), y.data(), kLength, engine), 0);
  keltra_elms_destroy(engine);
  for (std::size_t t = 0; t < kLength; ++t) {
    ASSERT_EQ(std::isnan(ref.y[t]), std::isnan(y[t])) << "t = " << t;
    if (!std::isnan(ref.y[t])) {
      ASSERT_NEAR(y[t], ref.y[t], 1e-4) << "t = " << t;
    }
  }
}

// ---- subnormal inputs ----

// An engine with nonzero filters, fed x and d in calls of `call` samples.
struct subnormal_engine {
  const char *name;
  std::size_t call;
  floats (*run)(const floats &x, const floats &d, std::size_t call);
};

floats filter_of(std::size_t n) { return keltra_test::random_signal(n, 77); }

floats run_conv(const floats &x, const floats &, std::size_t call, sample_count n,
                sample_count block, int workers) {
  const floats h = filter_of(static_cast<std::size_t>(n));
  keltra_conv *conv = keltra_conv_create(h.data(), n, block);
  EXPECT_NE(conv, nullptr);
  if (workers > 0) {
    EXPECT_EQ(keltra_conv_set_workers(conv, workers, 0), 0);
  }
  floats y(x.size());
  for (std::size_t t = 0; t < x.size(); t += call) {
    const std::size_t count = std::min(call, x.size() - t);
    EXPECT_EQ(keltra_conv_process(x.data() + t, y.data() + t, sample_count(count), conv), 0);
  }
  keltra_conv_destroy(conv);
  return y;
}

floats run_convm(const floats &x, const floats &d, std::size_t call) {
  const floats h = filter_of(2 * 2 * 3000);
  keltra_convm *m = keltra_convm_create(h.data(), 3000, 2, 2, 64);
  EXPECT_NE(m, nullptr);
  floats y(2 * x.size());
  for (std::size_t t = 0; t < x.size(); t += call) {
    const std::size_t count = std::min(call, x.size() - t);
    const float *in[] = {x.data() + t, d.data() + t};
    float *out[] = {y.data() + t, y.data() + x.size() + t};
    EXPECT_EQ(keltra_convm_process(in, out, sample_count(count), m), 0);
  }
  keltra_convm_destroy(m);
  return y;
}

floats run_fdaf(const floats &x, const floats &d, std::size_t call) {
  const floats w = filter_of(512);
  keltra_fdaf *f = keltra_fdaf_create(512, 64, 0.2f);
  EXPECT_NE(f, nullptr);
  EXPECT_EQ(keltra_fdaf_set_coefficients(f, w.data()), 0);
  floats y(x.size());
  for (std::size_t t = 0; t + call <= x.size(); t += call) {
    EXPECT_EQ(keltra_fdaf_process(x.data() + t, d.data() + t, y.data() + t, sample_count(call), f),
              0);
  }
  keltra_fdaf_destroy(f);
  return y;
}

floats run_elms(const floats &x, const floats &d, std::size_t call, int threads) {
  const floats w = filter_of(2048);
  keltra_elms *f = keltra_elms_create(2048, 0.01f, threads);
  EXPECT_NE(f, nullptr);
  EXPECT_EQ(keltra_elms_set_coefficients(f, w.data()), 0);
  floats y(x.size());
  for (std::size_t t = 0; t < x.size(); t += call) {
    const std::size_t count = std::min(call, x.size() - t);
    EXPECT_EQ(keltra_elms_process(x.data() + t, d.data() + t, y.data() + t, sample_count(count), f),
              0);
  }
  keltra_elms_destroy(f);
  return y;
}

const subnormal_engine kSubnormalEngines[] = {
    {"conv_whole_blocks", 1024,
     [](const floats &x, const floats &d, std::size_t call) { return run_conv(x, d, call, 3000, 64, 0); }},
    {"conv_partial_blocks", 300,
     [](const floats &x, const floats &d, std::size_t call) { return run_conv(x, d, call, 3000, 64, 0); }},
    // Levels of 4096 samples and more run on the workers.
    {"conv_worker_threads", 4096,
     [](const floats &x, const floats &d, std::size_t call) { return run_conv(x, d, call, 100000, 64, 2); }},
    {"convm", 1000, run_convm},
    {"fdaf", 1024, run_fdaf},
    {"elms_one_thread", 333,
     [](const floats &x, const floats &d, std::size_t call) { return run_elms(x, d, call, 1); }},
    {"elms_two_threads", 4096,
     [](const floats &x, const floats &d, std::size_t call) { return run_elms(x, d, call, 2); }},
};

#if defined(__x86_64__)

// The caller's MXCSR: the default, rounding toward zero, and flush-to-zero
// with denormals-are-zero set already.
struct caller_mode {
  const char *name;
  unsigned mxcsr;
};

const caller_mode kCallerModes[] = {
    {"default", 0x1f80u}, {"round_toward_zero", 0x7f80u}, {"ftz_daz", 0x9fc0u}};

struct subnormal_case {
  subnormal_engine engine;
  caller_mode mode;
};

void PrintTo(const subnormal_case &c, std::ostream *os) {
  *os << c.engine.name << ", caller's MXCSR " << std::hex << c.mode.mxcsr;
}

class SubnormalInput : public testing::TestWithParam<subnormal_case> {};

// Input and desired signals all subnormal give what zeros give (nothing,
// since they are read as zero, in the calling thread and in the workers
// alike), in calls long enough to switch the mode; the caller's mode is as
// it was after every call, exception flags aside.
TEST_P(SubnormalInput, ReadAsZeroInTheCallersModeRestored) {
  const subnormal_case &c = GetParam();
  // Whole calls only: a shorter last call would run in the caller's mode.
  const std::size_t samples = 65536 / c.engine.call * c.engine.call;
  floats x(samples), d(samples);
  std::mt19937 gen(5);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  for (std::size_t t = 0; t < samples; ++t) {
    x[t] = uniform(gen) * FLT_MIN;
    d[t] = uniform(gen) * FLT_MIN;
    ASSERT_TRUE(std::fpclassify(x[t]) == FP_SUBNORMAL || x[t] == 0.0f);
  }
  const unsigned saved = _mm_getcsr();
  _mm_setcsr(c.mode.mxcsr);
  const floats y = c.engine.run(x, d, c.engine.call);
  const unsigned after = _mm_getcsr();
  _mm_setcsr(saved);
  constexpr unsigned kFlags = 0x3fu;
  EXPECT_EQ(after & ~kFlags, c.mode.mxcsr) << "the caller's mode was not restored";
  const floats zeros(samples, 0.0f);
  const floats y_zero = c.engine.run(zeros, zeros, c.engine.call);
  ASSERT_EQ(y.size(), y_zero.size());
  for (std::size_t t = 0; t < y.size(); ++t) {
    ASSERT_EQ(y[t], y_zero[t]) << "y[" << t << "]";
  }
}

std::vector<subnormal_case> subnormal_cases() {
  std::vector<subnormal_case> cases;
  for (const subnormal_engine &e : kSubnormalEngines) {
    for (const caller_mode &m : kCallerModes) cases.push_back({e, m});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Engines, SubnormalInput, testing::ValuesIn(subnormal_cases()),
                         [](const testing::TestParamInfo<subnormal_case> &param_info) {
                           return std::string(param_info.param.engine.name) + "_" +
                                  param_info.param.mode.name;
                         });

#endif

}  // namespace
