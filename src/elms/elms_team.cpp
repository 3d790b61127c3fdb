#include "elms/elms_team.h"

#include "common/allowed_cores.h"
#include "common/fp_mode.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <new>

namespace keltra {
namespace elms {

namespace {

// Pause instructions first, for up to kSpinFor: waits within a block and
// between the calls of a streaming caller end there without a system call.
// Some machines send every thread back from the kernel with cold caches, so
// a member that yields or sleeps pays for it in its next sweep as well.
constexpr std::chrono::microseconds kSpinFor{50};
constexpr int kPausesPerClockRead = 64;
// Then yield for this long before sleeping: a member whose core is shared
// gives it up to whoever else runs there.
constexpr std::chrono::microseconds kYieldFor{100};

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// A sleeper names itself by bits; a wake reaches the sleepers whose bits it
// shares.
constexpr std::uint32_t kEveryone = FUTEX_BITSET_MATCH_ANY;

void futex_wait(std::atomic<std::uint32_t> *word, std::uint32_t expected, std::uint32_t bits) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(word), FUTEX_WAIT_BITSET_PRIVATE, expected,
          nullptr, nullptr, bits);
}

void futex_wake(std::atomic<std::uint32_t> *word, std::uint32_t bits) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(word), FUTEX_WAKE_BITSET_PRIVATE, INT_MAX,
          nullptr, nullptr, bits);
}

// Workers 1 .. 32 have a futex bit each; the rest share the last one, and so
// are woken together when a job runs on more than 32 members.
std::uint32_t job_bit(int member) { return std::uint32_t{1} << std::min(member - 1, 31); }

std::uint32_t job_bits_below(int active) {
  return active > 32 ? kEveryone : (std::uint32_t{1} << (active - 1)) - 1;
}

// Forks of this process so far (each child counts its own). Only the child's
// single thread writes it, before anything else runs there.
std::atomic<unsigned> forks{0};

void count_fork_in_child() { forks.fetch_add(1, std::memory_order_relaxed); }

unsigned fork_count() { return forks.load(std::memory_order_relaxed); }

// Registered when the library is loaded, so that no team can start before.
struct fork_watch {
  fork_watch() { pthread_atfork(nullptr, nullptr, &count_fork_in_child); }
} const watch_forks;

}  // namespace

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t),
              "the futex word is the atomic itself");

template <class Ready>
void team::wait_until(std::atomic<std::uint32_t> &epoch, std::atomic<std::int32_t> &sleepers,
                      std::uint32_t bits, Ready ready) {
  if (ready()) return;  // no clock read when nobody is waited for
  const auto start = std::chrono::steady_clock::now();
  do {
    for (int i = 0; i < kPausesPerClockRead; ++i) {
      if (ready()) return;
      cpu_relax();
    }
  } while (std::chrono::steady_clock::now() - start < kSpinFor);
  while (std::chrono::steady_clock::now() - start < kSpinFor + kYieldFor) {
    if (ready()) return;
    sched_yield();
  }
  for (;;) {
    // Announce the sleep before the last look: whoever makes ready() true
    // afterwards sees the sleeper (both sides are sequentially consistent)
    // and moves the epoch, so the wait below cannot miss it.
    sleepers.fetch_add(1);
    const std::uint32_t seen = epoch.load();
    if (ready()) {
      sleepers.fetch_sub(1);
      return;
    }
    futex_wait(&epoch, seen, bits);
    sleepers.fetch_sub(1);
    if (ready()) return;
  }
}

void team::wake_gatherers() {
  if (gather_parking_.sleepers.load() > 0) {
    gather_parking_.epoch.fetch_add(1);
    futex_wake(&gather_parking_.epoch, kEveryone);
  }
}

void team::wake_members(int active) {
  for (int m = 1; m < active; ++m) {
    if (members_[m].asleep.load() > 0) {
      job_epoch_.fetch_add(1);
      futex_wake(&job_epoch_, job_bits_below(active));
      return;
    }
  }
}

bool team::start(int size, job_fn job, void *context) {
  stop();
  generation_ = fork_count();
  job_ = job;
  context_ = context;
  members_.reset(new (std::nothrow) member_state[size]);
  workers_.reset(new (std::nothrow) pthread_t[size]);
  starts_.reset(new (std::nothrow) worker_start[size]);
  if (!members_ || !workers_ || !starts_) {
    stop();
    errno = ENOMEM;
    return false;
  }
  size_ = size;
  posted_.store(0);
  gather_parking_.sleepers.store(0);
  stopping_.store(false);
  for (int m = 1; m < size; ++m) {
    starts_[m] = worker_start{this, m};
    const int failed = pthread_create(&workers_[m], nullptr, &team::worker_main, &starts_[m]);
    if (failed != 0) {
      stop();
      errno = failed == EAGAIN ? EAGAIN : ENOMEM;
      return false;
    }
    started_ = m;
  }
  return true;
}

void *team::worker_main(void *start) {
  const auto *s = static_cast<const worker_start *>(start);
  const flush_subnormals mode;  // the process calls' mode, for the thread's life
  s->self->work(s->member);
  return nullptr;
}

void team::work(int member) {
  member_state &own = members_[member];
  std::uint64_t seen = 0;
  for (;;) {
    // Only a job this member runs ends the wait: one it sits out does not
    // restart its spinning, nor wake it (but for the workers beyond 32, who
    // go back to sleep at once).
    wait_until(job_epoch_, own.asleep, job_bit(member), [&] {
      const std::uint64_t posted = posted_.load();
      return (posted != seen && member < static_cast<int>(posted % kActiveLimit)) ||
             stopping_.load();
    });
    if (stopping_.load()) return;
    seen = posted_.load();
    const std::uint64_t job = seen / kActiveLimit;
    own.jobs.store(own.jobs.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    own.round = job << 32;
    job_(context_, member);
    own.finished.store(job);
    wake_gatherers();
  }
}

int team::available() {
  if (generation_ != fork_count()) restart_after_fork();
  if (size_ <= 1) return 1;
  const auto now = std::chrono::steady_clock::now();
  if (cores_ == 0 || now - cores_read_at_ >= kAffinityEvery) {
    cores_ = allowed_cores();
    cores_read_at_ = now;
  }
  return std::min(size_, cores_);
}

void team::restart_after_fork() {
  // The workers' handles name threads of the parent: never join them (the
  // C library has taken their stacks back in this process).
  started_ = 0;
  const int size = size_;
  // A failure leaves the team empty (the caller alone), and it stays so.
  if (size > 1) start(size, job_, context_);
  generation_ = fork_count();
}

void team::run(int active) {
  const std::uint64_t job = posted_.load() / kActiveLimit + 1;
  posted_.store(job * kActiveLimit + static_cast<std::uint64_t>(active));
  member_state &own = members_[0];
  own.jobs.store(own.jobs.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  wake_members(active);
  own.round = job << 32;
  job_(context_, 0);
  wait_until(gather_parking_.epoch, gather_parking_.sleepers, kEveryone, [&] {
    for (int m = 1; m < active; ++m) {
      if (members_[m].finished.load() != job) return false;
    }
    return true;
  });
}

void team::all_gather(int member) {
  const std::uint64_t round = ++members_[member].round;
  members_[member].gathered.store(round);
  wake_gatherers();
  const auto active = static_cast<int>(posted_.load(std::memory_order_relaxed) % kActiveLimit);
  wait_until(gather_parking_.epoch, gather_parking_.sleepers, kEveryone, [&] {
    for (int m = 0; m < active; ++m) {
      if (members_[m].gathered.load() < round) return false;
    }
    return true;
  });
}

void team::stop() {
  // Workers started before a fork are not in this process to be joined.
  if (started_ > 0 && generation_ == fork_count()) {
    stopping_.store(true);
    job_epoch_.fetch_add(1);
    futex_wake(&job_epoch_, kEveryone);
    for (int m = 1; m <= started_; ++m) pthread_join(workers_[m], nullptr);
  }
  started_ = 0;
  size_ = 1;
  workers_.reset();
  starts_.reset();
  members_.reset();
}

}  // namespace elms
}  // namespace keltra
