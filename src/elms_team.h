// The persistent thread team of the exact LMS engine: the caller's thread is
// member 0, workers 1 .. size-1 live as long as the engine. A call posts one
// job, every member runs it (with all-gathers inside), and the caller
// returns once every member has finished it.
//
// Waiting never burns a core for long: a member spins a little, then yields
// its core to whoever is runnable there (an oversubscribed machine), then
// sleeps on a futex until someone it waits for moves.
#pragma once

#include <atomic>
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

  // Caller: runs the job on members 0 .. active-1 (1 <= active <= size),
  // returns when all have finished; the others stay asleep or go back to it.
  void run(int active);

  // Inside a job: marks the member's data of this round written, waits until
  // every active member has done the same. All active members call it
  // equally often.
  void all_gather(int member);

  // Joins the workers; the team is then empty.
  void stop();

 private:
  // Written by its member only; one per cache line.
  // A round is (job << 32) + round within the job, so rounds only grow even
  // when a member sits some jobs out.
  struct alignas(64) member_state {
    std::atomic<std::uint64_t> gathered{0};
    std::atomic<std::uint64_t> finished{0};
    std::uint64_t round = 0;  // the member's last round
  };

  struct worker_start {
    team *self;
    int member;
  };
  static void *worker_main(void *start);
  // A futex word and the number of members asleep on it, on a line of its
  // own: members sleep on one for a job and on the other for each other, so
  // that each round of a job wakes no member that sits the job out.
  struct alignas(64) parking {
    std::atomic<std::uint32_t> epoch{0};
    std::atomic<std::int32_t> sleepers{0};
  };

  void work(int member);
  template <class Ready>
  static void wait_until(parking &where, Ready ready);
  static void wake_sleepers(parking &where);

  int size_ = 1;
  job_fn job_ = nullptr;
  void *context_ = nullptr;
  std::unique_ptr<member_state[]> members_;
  // pthreads, not std::thread: its per-callable type information would be
  // exported from the library.
  std::unique_ptr<pthread_t[]> workers_;
  std::unique_ptr<worker_start[]> starts_;
  int started_ = 0;

  // job * kActiveLimit + active members: one word, so a member never pairs
  // one job's number with another's member count.
  static constexpr std::uint64_t kActiveLimit = 1024;
  alignas(64) std::atomic<std::uint64_t> posted_{0};
  std::atomic<bool> stopping_{false};
  parking job_parking_;
  parking gather_parking_;
};

}  // namespace elms
}  // namespace keltra
