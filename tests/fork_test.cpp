// The library in a child process made by fork(): an exact LMS engine whose
// team was started before the fork runs in the child and gives the parent's
// results, and children forked while another thread creates FFT engines can
// create and run engines of their own. A child that hangs is killed by a
// watchdog and reported, so a failure never hangs the test.
#include <keltra/conv.h>
#include <keltra/elms.h>
#include <keltra/fdaf.h>

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

// AddressSanitizer's allocator (as of GCC 12) takes no part in fork: a
// child forked while another thread is inside malloc can wait for ever on
// the allocator's lock, whatever the library does.
#if defined(__SANITIZE_ADDRESS__)
#define KELTRA_TEST_FORK_UNSAFE_MALLOC 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELTRA_TEST_FORK_UNSAFE_MALLOC 1
#endif
#endif

namespace {

using floats = std::vector<float>;
using steady = std::chrono::steady_clock;

// Far beyond what any child here needs (milliseconds), even under the
// sanitizers on a crowded machine.
constexpr std::chrono::seconds kWatchdog{20};

floats random_signal(std::size_t length, unsigned seed) {
  std::mt19937 engine(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  floats v(length);
  for (float &s : v) s = dist(engine);
  return v;
}

struct child_outcome {
  bool finished = false;  // reaped before the deadline
  int status = 0;         // as waitpid reports it
  floats data;            // what the child wrote

  bool exited_cleanly() const { return finished && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

  std::string describe() const {
    if (!finished) return "still running at the deadline (killed)";
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    return "exit status " + std::to_string(WEXITSTATUS(status));
  }
};

// A child's body: fills `out` and returns the child's exit status. It runs in
// a copy of this process with one thread, so it reports through these two
// only (no test assertions there).
using child_body = std::function<int(floats &out)>;

// True in a process forked by run_in_child.
bool in_child = false;

// Forks, runs body in the child, sends its output through a pipe and exits
// without running any of the parent's exit handlers. The parent reads the
// output and reaps the child; a child not done by `deadline` is killed, with
// every process it forked in turn (they share its process group).
child_outcome run_in_child(const child_body &body, steady::time_point deadline) {
  child_outcome outcome;
  int fds[2];
  if (pipe(fds) != 0) return outcome;
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return outcome;
  }
  if (pid == 0) {
    if (!in_child) setpgid(0, 0);  // here and in the parent: neither waits for the other
    in_child = true;
    close(fds[0]);
    floats out;
    int status = body(out);
    const char *bytes = reinterpret_cast<const char *>(out.data());
    std::size_t left = out.size() * sizeof(float);
    while (left > 0) {
      const ssize_t wrote = write(fds[1], bytes, left);
      if (wrote <= 0) {
        if (wrote < 0 && errno == EINTR) continue;
        status = 120;
        break;
      }
      bytes += wrote;
      left -= static_cast<std::size_t>(wrote);
    }
    _exit(status);
  }
  if (!in_child) setpgid(pid, pid);
  close(fds[1]);
  std::vector<char> received;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    char chunk[65536];
    const ssize_t got = read(fds[0], chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // end of file: the child closed its end
    received.insert(received.end(), chunk, chunk + got);
  }
  close(fds[0]);
  for (;;) {
    const pid_t reaped = waitpid(pid, &outcome.status, WNOHANG);
    if (reaped == pid) {
      outcome.finished = true;
      break;
    }
    if (reaped < 0 && errno != EINTR) break;
    if (steady::now() >= deadline) {
      kill(in_child ? pid : -pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  outcome.data.resize(received.size() / sizeof(float));
  if (!outcome.data.empty())
    std::memcpy(outcome.data.data(), received.data(), outcome.data.size() * sizeof(float));
  return outcome;
}

// --- An exact LMS engine made before the fork -------------------------------

struct elms_fork_case {
  const char *name;
  int threads;
  int depth;  // 1: used in the child; 2: in the child's child
};

std::ostream &operator<<(std::ostream &os, const elms_fork_case &c) { return os << c.name; }

class ElmsAcrossFork : public testing::TestWithParam<elms_fork_case> {};

// Runs a stream from sample `from` on through f, in calls of 256 samples,
// then appends the weights: what a child and the parent each compute.
floats finish_stream(keltra_elms *f, const floats &x, const floats &d, std::size_t from,
                     sample_count n) {
  constexpr std::size_t call = 256;
  floats out(x.size() - from);
  for (std::size_t at = from; at < x.size(); at += call) {
    const std::size_t count = std::min(call, x.size() - at);
    keltra_elms_process(x.data() + at, d.data() + at, out.data() + (at - from),
                        static_cast<sample_count>(count), f);
  }
  floats coef(static_cast<std::size_t>(n));
  keltra_elms_coefficients(coef.data(), f);
  out.insert(out.end(), coef.begin(), coef.end());
  return out;
}

// The child carries on with the engine (its team restarted there) and must
// give the parent's results to the bit: the slices are summed in the same
// order whichever members run them. It then destroys the engine, which must
// not wait for workers that never came along.
TEST_P(ElmsAcrossFork, ChildCarriesOnAsTheParentDoes) {
  const elms_fork_case &c = GetParam();
  const sample_count n = 4096;
  // The child's part is long enough for the engine to try a larger share of
  // its team at least once, even if a crowded machine made it settle on the
  // caller alone before the fork.
  const std::size_t forked_at = 4096, length = forked_at + 96 * 256;
  const floats x = random_signal(length, 7);
  floats d(length);
  for (std::size_t t = 0; t < length; ++t) d[t] = 0.6f * x[t] - (t >= 5 ? 0.3f * x[t - 5] : 0.0f);
  const float mu = 0.1f / (static_cast<float>(n) / 3.0f);

  keltra_elms *f = keltra_elms_create(n, mu, c.threads);
  ASSERT_NE(f, nullptr);
  floats first(forked_at);
  for (std::size_t at = 0; at < forked_at; at += 256)
    keltra_elms_process(x.data() + at, d.data() + at, first.data() + at, 256, f);

  const steady::time_point deadline = steady::now() + kWatchdog;
  child_body body = [&](floats &out) {
    out = finish_stream(f, x, d, forked_at, n);
    keltra_elms_destroy(f);
    return 0;
  };
  for (int level = 1; level < c.depth; ++level) {
    body = [inner = body, deadline](floats &out) {
      const child_outcome grandchild = run_in_child(inner, deadline);
      out = grandchild.data;
      return grandchild.exited_cleanly() ? 0 : 3;
    };
  }
  const child_outcome child = run_in_child(body, deadline);

  const floats expected = finish_stream(f, x, d, forked_at, n);
  keltra_elms_destroy(f);
  ASSERT_TRUE(child.exited_cleanly()) << child.describe();
  ASSERT_EQ(child.data.size(), expected.size());
  EXPECT_TRUE(child.data == expected) << "the child's outputs or weights differ from the parent's";
}

INSTANTIATE_TEST_SUITE_P(Teams, ElmsAcrossFork,
                         testing::Values(elms_fork_case{"two_threads", 2, 1},
                                         elms_fork_case{"eight_threads", 8, 1},
                                         elms_fork_case{"grandchild", 4, 2}),
                         [](const testing::TestParamInfo<elms_fork_case> &param) {
                           return std::string(param.param.name);
                         });

// --- Forks while another thread creates engines -----------------------------

// A convolution engine of h at `block` made and run over x in this process:
// 0 when its outputs match the direct sum, else `code` (not created) or
// code + 1 (an output off).
int convolve_and_check(const floats &h, const floats &x, sample_count block, int code) {
  keltra_conv *conv = keltra_conv_create(h.data(), static_cast<sample_count>(h.size()), block);
  if (conv == nullptr) return code;
  floats y(x.size());
  keltra_conv_process(x.data(), y.data(), static_cast<sample_count>(x.size()), conv);
  keltra_conv_destroy(conv);
  for (std::size_t t = 0; t < x.size(); ++t) {
    double sum = 0.0;
    for (std::size_t k = 0; k < h.size() && k <= t; ++k) sum += double{h[k]} * double{x[t - k]};
    if (!(std::fabs(sum - y[t]) <= 1e-4)) return code + 1;
  }
  return 0;
}

// What a child does: creates a convolution engine, an adaptive FFT engine of
// an FFT size no one planned before (so the FFT library's planner runs) and
// an exact LMS engine with a team, and checks their first outputs.
int create_and_run_engines(unsigned child) {
  const floats x = random_signal(512, 12);
  if (const int failed = convolve_and_check(random_signal(300, 11), x, 0, 10)) return failed;

  const sample_count block = 1000 + 2 * static_cast<sample_count>(child % 64) + 1;
  keltra_fdaf *fdaf = keltra_fdaf_create(2000, block, 0.05f);
  if (fdaf == nullptr) return 12;
  floats fx = random_signal(static_cast<std::size_t>(2 * block), 13), fy(fx.size());
  const int processed = keltra_fdaf_process(fx.data(), fx.data(), fy.data(),
                                            static_cast<sample_count>(fx.size()), fdaf);
  keltra_fdaf_destroy(fdaf);
  if (processed != 0) return 13;
  for (float v : fy)
    if (!std::isfinite(v)) return 14;

  keltra_elms *elms = keltra_elms_create(256, 1e-3f, 2);
  if (elms == nullptr) return 15;
  floats ey(x.size());
  keltra_elms_process(x.data(), x.data(), ey.data(), static_cast<sample_count>(x.size()), elms);
  keltra_elms_destroy(elms);
  for (float v : ey)
    if (!std::isfinite(v)) return 16;
  return 0;
}

// Another thread keeps creating and destroying engines, each of an FFT size
// of its own, so that the FFT planner's lock is often held at the moment of
// a fork. Every child must create and run engines and exit in time.
TEST(ForkWhileCreating, EveryChildCreatesAndRunsEngines) {
#ifdef KELTRA_TEST_FORK_UNSAFE_MALLOC
  GTEST_SKIP() << "the sanitizer's allocator is not fork-safe while another thread allocates";
#endif
  constexpr int kForks = 100;
  std::atomic<bool> stop{false};
  std::atomic<long> created{0};
  std::thread creator([&] {
    const floats h = random_signal(3000, 5);
    for (unsigned i = 0; !stop.load(); ++i) {
      keltra_fdaf *f = keltra_fdaf_create(1500, 900 + 2 * static_cast<sample_count>(i % 50), 0.05f);
      keltra_fdaf_destroy(f);
      keltra_conv *c = keltra_conv_create(h.data(), static_cast<sample_count>(h.size()), 0);
      keltra_conv_destroy(c);
      created.fetch_add(1);
    }
  });
  // Let the creator get going, so that the forks meet it at work.
  while (created.load() == 0) std::this_thread::yield();

  int clean = 0;
  std::string first_failure;
  for (int i = 0; i < kForks; ++i) {
    const child_outcome child = run_in_child(
        [i](floats &) { return create_and_run_engines(static_cast<unsigned>(i)); },
        steady::now() + kWatchdog);
    if (child.exited_cleanly()) {
      ++clean;
    } else {
      first_failure = "child " + std::to_string(i) + ": " + child.describe();
      break;  // one hung child already costs the whole watchdog
    }
  }
  stop.store(true);
  creator.join();
  EXPECT_EQ(clean, kForks) << first_failure;
}

// Long filters are transformed by helper threads at creation: forks while
// another thread's creation has them running, and children that create long
// filters of their own (starting helpers there), each checking its first
// outputs against the direct sum.
TEST(ForkWhileCreating, ChildrenCreateLongFiltersWhileHelpersRun) {
#ifdef KELTRA_TEST_FORK_UNSAFE_MALLOC
  GTEST_SKIP() << "the sanitizer's allocator is not fork-safe while another thread allocates";
#endif
  constexpr int kForks = 12;
  const floats h = random_signal(600000, 21);
  std::atomic<bool> stop{false};
  std::atomic<long> created{0};
  std::thread creator([&] {
    while (!stop.load()) {
      keltra_conv *c = keltra_conv_create(h.data(), static_cast<sample_count>(h.size()), 64);
      keltra_conv_destroy(c);
      created.fetch_add(1);
    }
  });
  while (created.load() == 0) std::this_thread::yield();

  const floats x = random_signal(2048, 22);
  auto create_long = [&](floats &) { return convolve_and_check(h, x, 64, 20); };
  int clean = 0;
  std::string first_failure;
  for (int i = 0; i < kForks; ++i) {
    const child_outcome child = run_in_child(create_long, steady::now() + kWatchdog);
    if (child.exited_cleanly()) {
      ++clean;
    } else {
      first_failure = "child " + std::to_string(i) + ": " + child.describe();
      break;
    }
  }
  stop.store(true);
  creator.join();
  EXPECT_EQ(clean, kForks) << first_failure;
}

}  // namespace
