// Worker threads of the convolution engines: an engine with workers gives
// the same bits as one without, fed the same stream in the same calls, for
// one channel and a matrix, short and long filters, small and large blocks,
// with workers started, replaced and stopped mid-stream, filter swaps with
// fades, resets, and destruction while jobs are out; and the worker calls'
// argument checks. (The engine without workers is checked against direct
// sums by conv_test, convm_test and conv_swap_test.)
#include <keltra/conv.h>
#include <keltra/convm.h>

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/signals.h"

namespace {

using keltra_test::random_signal;

// keltra_conv (channels 1) or keltra_convm (channels x channels) behind
// one interface.
class engine {
 public:
  engine(const std::vector<float> &h, std::size_t n, std::size_t channels, sample_count block,
         bool matrix)
      : channels_(channels), n_(n) {
    if (matrix) {
      m_ = keltra_convm_create(h.data(), sample_count(n), sample_count(channels),
                               sample_count(channels), block);
    } else {
      conv_ = keltra_conv_create(h.data(), sample_count(n), block);
    }
  }
  ~engine() {
    keltra_conv_destroy(conv_);
    keltra_convm_destroy(m_);
  }
  engine(const engine &) = delete;
  engine &operator=(const engine &) = delete;

  bool ok() const { return conv_ != nullptr || m_ != nullptr; }
  // in[c] and out[c] at offset t, count samples each.
  void process(const std::vector<std::vector<float>> &in, std::vector<std::vector<float>> &out,
               std::size_t t, std::size_t count) {
    if (conv_ != nullptr) {
      ASSERT_EQ(keltra_conv_process(in[0].data() + t, out[0].data() + t, sample_count(count), conv_), 0);
      return;
    }
    std::vector<const float *> x(channels_);
    std::vector<float *> y(channels_);
    for (std::size_t c = 0; c < channels_; ++c) {
      x[c] = in[c].data() + t;
      y[c] = out[c].data() + t;
    }
    ASSERT_EQ(keltra_convm_process(x.data(), y.data(), sample_count(count), m_), 0);
  }
  int set_workers(int workers, int priority) {
    return conv_ != nullptr ? keltra_conv_set_workers(conv_, workers, priority)
                            : keltra_convm_set_workers(m_, workers, priority);
  }
  int priority() {
    return conv_ != nullptr ? keltra_conv_worker_priority(conv_) : keltra_convm_worker_priority(m_);
  }
  sample_count late() {
    return conv_ != nullptr ? keltra_conv_late_jobs(conv_) : keltra_convm_late_jobs(m_);
  }
  // Swaps filter h (n taps) into the path from input `path % channels` to
  // output `path / channels`.
  void swap(std::size_t path, const std::vector<float> &h, sample_count fade) {
    if (conv_ != nullptr) {
      keltra_conv_filter *f = keltra_conv_filter_create(conv_, h.data(), sample_count(n_));
      ASSERT_NE(f, nullptr);
      ASSERT_EQ(keltra_conv_swap(conv_, f, fade), 0);
      return;
    }
    keltra_conv_filter *f = keltra_convm_filter_create(m_, h.data(), sample_count(n_));
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(keltra_convm_swap(m_, sample_count(path % channels_), sample_count(path / channels_),
                                f, fade),
              0);
  }
  void reset() {
    keltra_conv_reset(conv_);
    keltra_convm_reset(m_);
  }

 private:
  std::size_t channels_, n_;
  keltra_conv *conv_ = nullptr;
  keltra_convm *m_ = nullptr;
};

// Something done between two calls, at stream sample `at` (counted over the
// whole run, resets included).
struct event {
  enum kind_t { workers, swap, reset } kind;
  std::size_t at;
  int value;           // workers: threads; swap: filter index (1 ..)
  std::size_t path;    // swap
  sample_count fade;   // swap
};

struct workers_case {
  std::string name;
  std::size_t n;
  sample_count block;
  std::size_t channels;
  bool matrix;
  std::size_t length;
  std::vector<event> events;
};

void PrintTo(const workers_case &c, std::ostream *os) { *os << c.name; }

class ConvWorkers : public ::testing::TestWithParam<workers_case> {};

// The same stream, cut into the same odd calls, through an engine whose
// workers come and go as the events say and through one without workers;
// the events' swaps and resets go to both.
TEST_P(ConvWorkers, GiveTheBitsOfTheCallingThreadAlone) {
  const workers_case c = GetParam();
  const std::size_t paths = c.channels * c.channels;
  std::vector<std::vector<float>> filters;
  for (unsigned f = 0; f < 3; ++f) filters.push_back(random_signal(c.n * paths, 10 + f));
  std::vector<std::vector<float>> x, y_alone, y_workers;
  for (std::size_t ch = 0; ch < c.channels; ++ch) {
    x.push_back(random_signal(c.length, 20 + unsigned(ch)));
    y_alone.emplace_back(c.length);
    y_workers.emplace_back(c.length);
  }
  engine alone(filters[0], c.n, c.channels, c.block, c.matrix);
  engine with(filters[0], c.n, c.channels, c.block, c.matrix);
  ASSERT_TRUE(alone.ok() && with.ok());
  ASSERT_EQ(with.set_workers(2, 0), 0);
  // Threads run (priority 0: inherited) for every filter with a large
  // level; the short one has none and stays in the calling thread (-1).
  ASSERT_EQ(with.priority(), c.n > 1000 ? 0 : -1);

  const std::size_t block = std::size_t(c.block);
  const std::size_t pattern[] = {1, 3, block, 7, 2 * block + 5, 333, block, block, 1500, 4 * block};
  std::size_t next = 0;
  for (std::size_t t = 0, call = 0; t < c.length; ++call) {
    while (next < c.events.size() && c.events[next].at == t) {
      const event &e = c.events[next++];
      if (e.kind == event::workers) {
        ASSERT_EQ(with.set_workers(e.value, 0), 0);
      } else if (e.kind == event::reset) {
        alone.reset();
        with.reset();
      } else {
        // One path's filter, taken from filter e.value's taps of that path.
        const std::vector<float> h(filters[std::size_t(e.value)].begin() + long(e.path * c.n),
                                   filters[std::size_t(e.value)].begin() + long((e.path + 1) * c.n));
        alone.swap(e.path, h, e.fade);
        with.swap(e.path, h, e.fade);
      }
    }
    std::size_t count = std::min(pattern[call % 10], c.length - t);
    if (next < c.events.size()) count = std::min(count, c.events[next].at - t);
    alone.process(x, y_alone, t, count);
    with.process(x, y_workers, t, count);
    t += count;
  }
  for (std::size_t ch = 0; ch < c.channels; ++ch) {
    std::size_t first = c.length;
    for (std::size_t t = 0; t < c.length && first == c.length; ++t) {
      if (std::memcmp(&y_alone[ch][t], &y_workers[ch][t], sizeof(float)) != 0) first = t;
    }
    EXPECT_EQ(first, c.length) << c.name << ", output " << ch << ": first difference at " << first
                               << " (" << y_workers[ch][first % c.length] << " against "
                               << y_alone[ch][first % c.length] << ")";
  }
  EXPECT_GE(with.late(), 0);
  EXPECT_EQ(alone.late(), 0);
}

// Workers replaced and stopped at odd positions, inside the large levels'
// periods; a reset while jobs are out.
std::vector<event> comings_and_goings(std::size_t length) {
  return {{event::workers, length / 4 + 3, 1, 0, 0},
          {event::reset, length / 3 + 1, 0, 0, 0},
          {event::workers, length / 2 + 11, 0, 0, 0},
          {event::workers, 5 * length / 8 + 5, 3, 0, 0}};
}

std::vector<workers_case> cases() {
  std::vector<workers_case> all;
  for (std::size_t n : {1000, 45000, 200000}) {
    for (sample_count block : {16, 64, 256}) {
      // At least three periods of the largest level (65536 at most).
      const std::size_t length = n < 100000 ? 60000 : 220000;
      all.push_back({"n" + std::to_string(n) + "_block" + std::to_string(block) + "_1x1", n, block,
                     1, false, length, comings_and_goings(length)});
    }
  }
  for (std::size_t n : {45000, 200000}) {
    for (sample_count block : {16, 256}) {
      const std::size_t length = n < 100000 ? 60000 : 220000;
      all.push_back({"n" + std::to_string(n) + "_block" + std::to_string(block) + "_2x2", n, block,
                     2, true, length, comings_and_goings(length)});
    }
  }
  // Swaps with fades while workers run: at once, one sample, longer than
  // the largest partition (16384 for these filters), in quick succession
  // (the second waits, the third replaces it), then a reset during a fade.
  const std::size_t length = 160000;
  const std::vector<event> swaps = {{event::swap, 9001, 1, 0, 0},
                                    {event::swap, 30007, 2, 0, 1},
                                    {event::swap, 50001, 1, 0, 40000},
                                    {event::swap, 60003, 2, 0, 300},
                                    {event::swap, 60004, 0, 0, 77},
                                    {event::swap, 120001, 1, 0, 50000},
                                    {event::reset, 130017, 0, 0, 0}};
  all.push_back({"swaps_n60000_block64_1x1", 60000, 64, 1, false, length, swaps});
  std::vector<event> path_swaps = swaps;
  for (event &e : path_swaps) e.path = 2;  // input 0 to output 1
  path_swaps.push_back({event::swap, 140001, 2, 1, 9});
  all.push_back({"swaps_n60000_block16_2x2", 60000, 16, 2, true, length, path_swaps});
  return all;
}

INSTANTIATE_TEST_SUITE_P(
    Streams, ConvWorkers, ::testing::ValuesIn(cases()),
    [](const ::testing::TestParamInfo<workers_case> &param) { return param.param.name; });

// Destroyed (and reset) right after the boundaries that post the large
// levels' jobs, while the workers run them.
TEST(ConvWorkersLifetime, DestroyAndResetWithJobsOut) {
  const std::size_t n = 100000;
  const std::vector<float> h = random_signal(4 * n, 1);
  const std::vector<float> x = random_signal(70000, 2);
  std::vector<float> y(x.size());
  for (std::size_t end : {4096, 16384 + 1, 65536}) {
    keltra_conv *conv = keltra_conv_create(h.data(), sample_count(n), 64);
    ASSERT_NE(conv, nullptr);
    ASSERT_EQ(keltra_conv_set_workers(conv, 3, 0), 0);
    ASSERT_EQ(keltra_conv_process(x.data(), y.data(), sample_count(end), conv), 0);
    keltra_conv_reset(conv);
    ASSERT_EQ(keltra_conv_process(x.data(), y.data(), sample_count(end), conv), 0);
    keltra_conv_destroy(conv);

    keltra_convm *m = keltra_convm_create(h.data(), sample_count(n), 2, 2, 16);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(keltra_convm_set_workers(m, 2, 0), 0);
    std::vector<float> y2(x.size());
    const float *in[] = {x.data(), x.data()};
    float *out[] = {y.data(), y2.data()};
    ASSERT_EQ(keltra_convm_process(in, out, sample_count(end), m), 0);
    keltra_convm_destroy(m);
  }
}

TEST(ConvWorkersArguments, RefusedWithNothingChanged) {
  const std::vector<float> h = random_signal(50000, 1);
  keltra_conv *conv = keltra_conv_create(h.data(), 50000, 64);
  ASSERT_NE(conv, nullptr);
  EXPECT_EQ(keltra_conv_worker_priority(conv), -1);
  EXPECT_EQ(keltra_conv_late_jobs(conv), 0);
  ASSERT_EQ(keltra_conv_set_workers(conv, 2, 0), 0);
  EXPECT_EQ(keltra_conv_worker_priority(conv), 0);
  struct bad {
    int workers, priority;
  };
  for (const bad b : {bad{-1, 0}, bad{KELTRA_CONV_MAX_WORKERS + 1, 0}, bad{1, -1}, bad{1, 100}}) {
    errno = 0;
    EXPECT_EQ(keltra_conv_set_workers(conv, b.workers, b.priority), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(keltra_conv_worker_priority(conv), 0);  // the workers still run
  }
  errno = 0;
  EXPECT_EQ(keltra_conv_set_workers(nullptr, 1, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(keltra_convm_set_workers(nullptr, 1, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(keltra_conv_late_jobs(nullptr), -1);
  EXPECT_EQ(keltra_convm_late_jobs(nullptr), -1);
  EXPECT_EQ(keltra_conv_worker_priority(nullptr), -1);
  EXPECT_EQ(keltra_convm_worker_priority(nullptr), -1);
  ASSERT_EQ(keltra_conv_set_workers(conv, 0, 0), 0);
  EXPECT_EQ(keltra_conv_worker_priority(conv), -1);
  keltra_conv_destroy(conv);

  // A filter with no level of 4096 samples or more has nothing to hand over.
  keltra_conv *small = keltra_conv_create(h.data(), 1000, 64);
  ASSERT_NE(small, nullptr);
  ASSERT_EQ(keltra_conv_set_workers(small, 4, 0), 0);
  EXPECT_EQ(keltra_conv_worker_priority(small), -1);
  keltra_conv_destroy(small);
}

// A priority the process is not permitted is no error: set_workers returns
// 0, the workers inherit the caller's policy, and errno is left as it was
// (pthread_setschedparam left EPERM there). The thread that asks gives up
// CAP_SYS_NICE first (capabilities are per thread), so that the priority is
// refused under root too, unless RLIMIT_RTPRIO allows it.
TEST(ConvWorkersArguments, ARefusedPriorityLeavesErrnoAlone) {
  const std::vector<float> h = random_signal(50000, 1);
  std::thread([&] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    ASSERT_EQ(syscall(SYS_capget, &header, data), 0);
    data[0].effective &= ~(1u << CAP_SYS_NICE);
    ASSERT_EQ(syscall(SYS_capset, &header, data), 0);
    keltra_conv *conv = keltra_conv_create(h.data(), 50000, 64);
    keltra_convm *m = keltra_convm_create(h.data(), 50000, 1, 1, 64);
    ASSERT_TRUE(conv != nullptr && m != nullptr);
    errno = ENOTTY;
    EXPECT_EQ(keltra_conv_set_workers(conv, 2, 10), 0);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(keltra_convm_set_workers(m, 2, 10), 0);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_NE(keltra_conv_worker_priority(conv), -1);
    keltra_conv_destroy(conv);
    keltra_convm_destroy(m);
  }).join();
}

}  // namespace
