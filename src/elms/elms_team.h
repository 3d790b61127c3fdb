// The persistent thread team of the exact LMS engine: the caller's thread is
// member 0, workers 1 .. size-1 live as long as the engine. A call posts one
// job, every member it names runs it (with all-gathers inside), and the
// caller returns once every one of them has finished it.
//
// Waiting never burns a core for long: a member spins a little, then yields
// its core to whoever is runnable there (an oversubscribed machine), then
// sleeps on a futex until someone it waits for moves. Between jobs a worker
// sleeps under a futex bit of its own and is woken (with the job's other
// members, in one system call) only for a job it runs, so a job costs the
// same however many members sit it out.
//
// fork(): only the forking thread lives on in the child, so the workers of
// a team started before the fork are not there. The first available() in
// the child notices (a process-wide count of forks, moved by a
// pthread_atfork handler), forgets the lost workers and starts new ones; if
// that fails the team has the caller alone from then on.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include <pthread.h>

namespace keltra {
namespace elms {

class team {
 public:
  using job_fn = void (*)(void *context, int member);

  team() = default;
  team(const team &) = delete;
  team &operator=(const team &) = delete;
  ~team() { stop(); }

  // Starts size - 1 workers that run job(context, member) for every posted
  // job. False with errno ENOMEM or EAGAIN, nothing left running.
  bool start(int size, job_fn job, void *context);

  // The most members the caller's next job may run on: the team's size, but
  // no more than the cores the calling thread may run on (its affinity mask,
  // read again after kAffinityEvery), and 1 in a forked child whose workers
  // could not be started again. A member beyond the cores would only take
  // turns on them with the others. Call before each run(): in a forked child
  // this is what starts the workers again.
  int available();

  // Caller: runs the job on members 0 .. active-1 (1 <= active <=
  // available()), returns when all have finished; the others stay asleep.
  void run(int active);

  // Inside a job: marks the member's data of this round written, waits until
  // every active member has done the same. All active members call it
  // equally often.
  void all_gather(int member);

  // Joins the workers; the team is then empty.
  void stop();

  int size() const { return size_; }

  // Jobs the member has woken for since start() (every one of them a job it
  // ran): a member sitting a job out is not disturbed.
  std::uint64_t jobs_taken(int member) const {
    return members_[member].jobs.load(std::memory_order_relaxed);
  }

  // Not read on every call: the system call would cost more than a small
  // call itself on some machines (the caches come back cold from the kernel).
  static constexpr std::chrono::milliseconds kAffinityEvery{100};

 private:
  // Written by its member only; one per cache line.
  // A round is (job << 32) + round within the job, so rounds only grow even
  // when a member sits some jobs out.
  struct alignas(64) member_state {
    std::atomic<std::uint64_t> gathered{0};
    std::atomic<std::uint64_t> finished{0};
    std::atomic<std::uint64_t> jobs{0};
    std::atomic<std::int32_t> asleep{0};  // between jobs, on job_epoch_
    std::uint64_t round = 0;  // the member's last round
  };

  struct worker_start {
    team *self;
    int member;
  };
  static void *worker_main(void *start);
  // A futex word and the number of members asleep on it, on a line of its
  // own.
  struct alignas(64) parking {
    std::atomic<std::uint32_t> epoch{0};
    std::atomic<std::int32_t> sleepers{0};
  };

  void work(int member);
  // Spins, yields, then sleeps on the futex `epoch` under `bits`, counted in
  // `sleepers`, until ready() holds.
  template <class Ready>
  static void wait_until(std::atomic<std::uint32_t> &epoch, std::atomic<std::int32_t> &sleepers,
                         std::uint32_t bits, Ready ready);
  // Wakes the workers among members 1 .. active-1 that sleep for a job.
  void wake_members(int active);
  void wake_gatherers();
  void restart_after_fork();

  int size_ = 1;
  job_fn job_ = nullptr;
  void *context_ = nullptr;
  std::unique_ptr<member_state[]> members_;
  // pthreads, not std::thread: its per-callable type information would be
  // exported from the library.
  std::unique_ptr<pthread_t[]> workers_;
  std::unique_ptr<worker_start[]> starts_;
  int started_ = 0;
  // The process's fork count when the workers were started.
  unsigned generation_ = 0;

  // Cores the caller may run on, and when they were read.
  int cores_ = 0;
  std::chrono::steady_clock::time_point cores_read_at_;

  // job * kActiveLimit + active members: one word, so a member never pairs
  // one job's number with another's member count.
  static constexpr std::uint64_t kActiveLimit = 1024;
  alignas(64) std::atomic<std::uint64_t> posted_{0};
  std::atomic<bool> stopping_{false};
  // Workers sleep here between jobs, each under its own futex bit.
  alignas(64) std::atomic<std::uint32_t> job_epoch_{0};
  parking gather_parking_;
};

}  // namespace elms
}  // namespace keltra
