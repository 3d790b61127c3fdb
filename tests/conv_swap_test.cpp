// Filter swaps with a crossfade, one channel and one path of a matrix,
// against the crossfade formula evaluated on double-precision direct sums:
// fades of 0, 1 and longer than the largest partition, a swap while a fade
// is under way, swaps of two paths at once, a swap across a reset; and the
// swap calls' argument checks.
#include <keltra/conv.h>
#include <keltra/convm.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "support/signals.h"

namespace {

using keltra_test::random_signal;

// h * x in double, every output.
std::vector<double> direct_sums(const std::vector<float> &h, const std::vector<float> &x) {
  std::vector<double> y(x.size());
  for (std::size_t t = 0; t < x.size(); ++t) {
    y[t] = keltra_test::direct_sum(h, x, t);
  }
  return y;
}

// One fade as the engine reports it: from filter `from` to filter `to`
// (indices into the filters), starting at output start, over fade samples.
struct fade {
  std::size_t from, to;
  long long start;
  long long length;
};

// y[t] by the crossfade formula: the last fade begun at or before t mixes
// its two filters with g = min(1, (t - start + 1) / (length + 1)); before
// any fade, filter 0.
std::vector<double> reference(const std::vector<std::vector<double>> &by_filter,
                              const std::vector<fade> &fades, std::size_t length) {
  std::vector<double> y(length);
  for (std::size_t t = 0; t < length; ++t) {
    y[t] = by_filter[0][t];
    for (const fade &f : fades) {
      if (static_cast<long long>(t) < f.start) break;
      const double g = std::min(1.0, double(static_cast<long long>(t) - f.start + 1) /
                                         double(f.length + 1));
      y[t] = (1.0 - g) * by_filter[f.from][t] + g * by_filter[f.to][t];
    }
  }
  return y;
}

void expect_close(const std::vector<float> &out, const std::vector<double> &ref,
                  std::size_t first, const std::string &what) {
  double square_sum = 0.0;
  for (std::size_t t = first; t < ref.size(); ++t) square_sum += ref[t] * ref[t];
  const double rms = std::sqrt(square_sum / double(ref.size() - first));
  // The error over the stream within 1e-6 of the output's RMS (float
  // rounding of the transforms and sums leaves about 2e-7), and every sample
  // within 1e-5 of it.
  const double tolerance = 1e-5 * rms;
  std::size_t failures = 0;
  double error_square_sum = 0.0;
  for (std::size_t t = first; t < ref.size(); ++t) {
    const double error = std::fabs(out[t] - ref[t]);
    error_square_sum += error * error;
    if (!(error <= tolerance) && failures < 5) {
      ++failures;
      ADD_FAILURE() << what << ": y[" << t << "] = " << out[t] << ", formula " << ref[t]
                    << " (error " << error << " > " << tolerance << ")";
    }
  }
  const double rms_error = std::sqrt(error_square_sum / double(ref.size() - first));
  EXPECT_LE(rms_error, 1e-6 * rms) << what << ": RMS error against the formula";
}

// A swap asked for before the call that starts at `at`.
struct swap_event {
  std::size_t at;
  std::size_t filter;  // index into the filters (0 is the engine's own)
  long long fade;
};

struct swap_case {
  std::string name;
  std::size_t n;
  sample_count block;
  std::vector<swap_event> swaps;
};

void PrintTo(const swap_case &c, std::ostream *os) { *os << c.name; }

class ConvSwap : public ::testing::TestWithParam<swap_case> {};

// Feeds mixed calls, swapping at the positions asked; reads after every call
// where the latest fade starts, and checks the outputs against the formula.
TEST_P(ConvSwap, FollowsTheCrossfadeFormula) {
  const swap_case c = GetParam();
  // The fades begin within two of the largest partitions (a few thousand
  // samples for these filters) of their requests.
  const std::size_t length = 3 * c.n + 10000;
  std::vector<std::vector<float>> filters;
  for (unsigned f = 0; f < 4; ++f) filters.push_back(random_signal(c.n, 100 + f));
  const std::vector<float> x = random_signal(length, 7);
  std::vector<std::vector<double>> by_filter;
  for (std::size_t f = 0; f < filters.size(); ++f) {
    const bool used = f == 0 || std::any_of(c.swaps.begin(), c.swaps.end(),
                                            [&](const swap_event &s) { return s.filter == f; });
    by_filter.push_back(used ? direct_sums(filters[f], x) : std::vector<double>());
  }

  keltra_conv *conv = keltra_conv_create(filters[0].data(), sample_count(c.n), c.block);
  ASSERT_NE(conv, nullptr);
  const std::size_t block = std::size_t(c.block == 0 ? KELTRA_CONV_DEFAULT_BLOCK : c.block);
  const std::size_t pattern[] = {1, 3 * block / 2 + 7, block, 4 * block, 5, block - 5};
  std::vector<float> y(length);
  std::vector<fade> fades;
  std::size_t next = 0;
  sample_count last_start = -1;
  std::size_t current = 0;
  // A swap asked for during a fade waits (replacing one already waiting)
  // and begins, as the fade start shows, when that fade has ended.
  bool waiting = false;
  swap_event waiting_swap{};
  auto note_start = [&](const swap_event &s) {
    const sample_count start = keltra_conv_fade_start(conv);
    if (start == last_start) return false;
    // Within two of the largest partitions of the request, on a block.
    EXPECT_GE(start, sample_count(s.at));
    EXPECT_EQ(start % sample_count(block), 0);
    fades.push_back({current, s.filter, start, s.fade});
    current = s.filter;
    last_start = start;
    return true;
  };
  for (std::size_t t = 0, call = 0; t < length; ++call) {
    std::size_t count = std::min(pattern[call % 6], length - t);
    if (next < c.swaps.size()) {
      if (c.swaps[next].at == t) {
        const swap_event &s = c.swaps[next];
        keltra_conv_filter *f =
            keltra_conv_filter_create(conv, filters[s.filter].data(), sample_count(c.n));
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(keltra_conv_swap(conv, f, s.fade), 0);
        if (!note_start(s)) {
          waiting = true;
          waiting_swap = s;
        } else {
          EXPECT_LE(fades.back().start, sample_count(s.at + 2 * 65536 + block));
        }
        ++next;
      }
      if (next < c.swaps.size()) count = std::min(count, c.swaps[next].at - t);
    }
    keltra_conv_process(x.data() + t, y.data() + t, sample_count(count), conv);
    t += count;
    if (waiting && note_start(waiting_swap)) waiting = false;
  }
  EXPECT_FALSE(waiting);
  keltra_conv_destroy(conv);
  expect_close(y, reference(by_filter, fades, length), 0, c.name);
}

INSTANTIATE_TEST_SUITE_P(
    Fades, ConvSwap,
    ::testing::Values(
        swap_case{"fade_0", 3000, 64, {{5000, 1, 0}}},
        swap_case{"fade_1", 3000, 64, {{5001, 1, 1}}},
        // longer than the largest partition (1024 here)
        swap_case{"fade_longer_than_a_partition", 3000, 64, {{4321, 1, 2500}}},
        swap_case{"fade_block_16_staged_levels", 12000, 16, {{20017, 2, 7000}}},
        // the second asked for during the first's fade; the third replaces it
        // while it waits; the fourth waits for the third
        swap_case{"swaps_in_quick_succession", 3000, 64,
                  {{4000, 1, 3000}, {6000, 2, 500}, {6001, 3, 700}, {8000, 2, 1}}},
        swap_case{"back_to_the_first_filter", 3000, 32, {{2000, 1, 100}, {12000, 0, 100}}},
        // filters no longer than a block: the head alone, through FFTs of
        // whole blocks or in direct form
        swap_case{"head_only_fft_blocks", 60, 64, {{1000, 1, 50}}},
        swap_case{"head_only_direct", 20, 16, {{1001, 2, 3}}}),
    [](const ::testing::TestParamInfo<swap_case> &param) { return param.param.name; });

// A reset during a fade completes it: the new stream is the new filter's.
TEST(ConvSwap, AcrossAReset) {
  const std::size_t n = 3000;
  const std::vector<float> h0 = random_signal(n, 1), h1 = random_signal(n, 2);
  const std::vector<float> x = random_signal(20000, 3), x2 = random_signal(9000, 4);
  keltra_conv *conv = keltra_conv_create(h0.data(), sample_count(n), 64);
  ASSERT_NE(conv, nullptr);
  std::vector<float> y(x.size()), y2(x2.size());
  keltra_conv_process(x.data(), y.data(), 7000, conv);
  keltra_conv_filter *f = keltra_conv_filter_create(conv, h1.data(), sample_count(n));
  ASSERT_EQ(keltra_conv_swap(conv, f, 100000), 0);
  keltra_conv_process(x.data() + 7000, y.data() + 7000, 5000, conv);
  keltra_conv_reset(conv);
  EXPECT_EQ(keltra_conv_fade_start(conv), -1);
  for (std::size_t t = 0; t < x2.size(); t += 100) {
    keltra_conv_process(x2.data() + t, y2.data() + t, 100, conv);
  }
  keltra_conv_destroy(conv);
  expect_close(y2, direct_sums(h1, x2), 0, "after the reset");
}

// Two paths of a 2 x 2 matrix swapped at the same position fade together;
// the other paths keep their filters.
TEST(ConvmSwap, TwoPathsFadeTogether) {
  const std::size_t n = 2500, length = 30000;
  std::vector<float> h = random_signal(4 * n, 1);
  const std::vector<float> h_new0 = random_signal(n, 2), h_new1 = random_signal(n, 3);
  const std::vector<float> x0 = random_signal(length, 4), x1 = random_signal(length, 5);
  keltra_convm *m = keltra_convm_create(h.data(), sample_count(n), 2, 2, 64);
  ASSERT_NE(m, nullptr);
  std::vector<float> y0(length), y1(length);
  const std::size_t at = 9001;
  const long long fade_length = 1500;
  for (std::size_t t = 0; t < length;) {
    if (t == at) {
      // path input 1 -> output 0 (2), and input 0 -> output 1 (1)
      keltra_conv_filter *a = keltra_convm_filter_create(m, h_new0.data(), sample_count(n));
      keltra_conv_filter *b = keltra_convm_filter_create(m, h_new1.data(), sample_count(n));
      ASSERT_EQ(keltra_convm_swap(m, 1, 0, a, 0), 0);
      ASSERT_EQ(keltra_convm_swap(m, 0, 1, b, fade_length), 0);
    }
    const std::size_t count = std::min<std::size_t>(t < at ? at - t : 77, length - t);
    const float *in[2] = {x0.data() + t, x1.data() + t};
    float *out[2] = {y0.data() + t, y1.data() + t};
    ASSERT_EQ(keltra_convm_process(in, out, sample_count(count), m), 0);
    t += count;
  }
  const sample_count start = keltra_convm_fade_start(m);
  keltra_convm_destroy(m);
  ASSERT_GE(start, sample_count(at));
  auto path = [&](std::size_t p) { return std::vector<float>(h.begin() + p * n, h.begin() + (p + 1) * n); };
  // path o * inputs + i: input 1 -> output 0 is 1, input 0 -> output 1 is 2
  const auto old_10 = direct_sums(path(1), x1), new_10 = direct_sums(h_new0, x1);
  const auto old_01 = direct_sums(path(2), x0), new_01 = direct_sums(h_new1, x0);
  const auto keep_00 = direct_sums(path(0), x0), keep_11 = direct_sums(path(3), x1);
  std::vector<double> r0(length), r1(length);
  for (std::size_t t = 0; t < length; ++t) {
    const long long d = static_cast<long long>(t) - start + 1;
    const double g = d <= 0 ? 0.0 : std::min(1.0, double(d) / double(fade_length + 1));
    r0[t] = keep_00[t] + (1.0 - g) * old_10[t] + g * new_10[t];
    r1[t] = keep_11[t] + (1.0 - g) * old_01[t] + g * new_01[t];
  }
  expect_close(y0, r0, 0, "output 0");
  expect_close(y1, r1, 0, "output 1");
}

// A filter whose engine has been destroyed is refused by every engine made
// after, one and matrix alike, although a new engine usually takes the
// freed one's address; it can still be destroyed. The engines' plans
// differ from the filter's, so a filter taken would fault in the next call.
TEST(ConvSwap, RefusesAFilterOfADestroyedEngine) {
  const std::vector<float> h = random_signal(300000, 5);
  const std::vector<float> x = random_signal(8192, 6);
  std::vector<float> y(x.size());
  struct shape {
    sample_count n, block;
  };
  const shape later[] = {{300000, 64}, {100, 16}, {5000, 1024}, {300000, 16}};
  for (bool matrix : {false, true}) {
    keltra_conv_filter *f = nullptr;
    if (matrix) {
      keltra_convm *gone = keltra_convm_create(h.data(), 100, 1, 1, 16);
      ASSERT_NE(gone, nullptr);
      f = keltra_convm_filter_create(gone, h.data(), 100);
      keltra_convm_destroy(gone);
    } else {
      keltra_conv *gone = keltra_conv_create(h.data(), 100, 16);
      ASSERT_NE(gone, nullptr);
      f = keltra_conv_filter_create(gone, h.data(), 100);
      keltra_conv_destroy(gone);
    }
    ASSERT_NE(f, nullptr);
    for (const shape &s : later) {
      const std::string what = std::string(matrix ? "matrix" : "one-channel") + " engine of " +
                               std::to_string(s.n) + " taps, block " + std::to_string(s.block);
      keltra_conv *conv = keltra_conv_create(h.data(), s.n, s.block);
      ASSERT_NE(conv, nullptr);
      errno = 0;
      EXPECT_EQ(keltra_conv_swap(conv, f, 0), -1) << what;
      EXPECT_EQ(errno, EINVAL) << what;
      EXPECT_EQ(keltra_conv_process(x.data(), y.data(), sample_count(x.size()), conv), 0);
      keltra_conv_destroy(conv);
      keltra_convm *m = keltra_convm_create(h.data(), s.n, 1, 1, s.block);
      ASSERT_NE(m, nullptr);
      errno = 0;
      EXPECT_EQ(keltra_convm_swap(m, 0, 0, f, 0), -1) << what;
      EXPECT_EQ(errno, EINVAL) << what;
      const float *in = x.data();
      float *out = y.data();
      EXPECT_EQ(keltra_convm_process(&in, &out, sample_count(x.size()), m), 0);
      keltra_convm_destroy(m);
    }
    keltra_conv_filter_destroy(f);
  }
}

TEST(ConvSwap, ChecksItsArguments) {
  const std::vector<float> h(500, 0.5f);
  keltra_conv *a = keltra_conv_create(h.data(), 500, 64);
  keltra_conv *b = keltra_conv_create(h.data(), 400, 64);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  errno = 0;
  EXPECT_EQ(keltra_conv_filter_create(b, h.data(), 500), nullptr);  // longer than b's
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(keltra_conv_filter_create(nullptr, h.data(), 100), nullptr);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(keltra_conv_filter_create(a, nullptr, 100), nullptr);
  EXPECT_EQ(errno, EINVAL);
  keltra_conv_filter *f = keltra_conv_filter_create(a, h.data(), 300);
  ASSERT_NE(f, nullptr);
  errno = 0;
  EXPECT_EQ(keltra_conv_swap(b, f, 0), -1);  // made for a
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(keltra_conv_swap(a, f, -1), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(keltra_conv_swap(a, nullptr, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(keltra_conv_fade_start(a), -1);
  EXPECT_EQ(keltra_conv_swap(a, f, 10), 0);  // a owns it now
  EXPECT_GE(keltra_conv_fade_start(a), 0);
  keltra_conv_filter_destroy(nullptr);
  keltra_conv_destroy(a);
  keltra_conv_destroy(b);
}

}  // namespace
