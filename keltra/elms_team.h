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
  int size() const { return size_; }

  // Caller: runs the job on every member, returns when all have finished.
  void run();

  // Inside a job: marks the member's data of this round written, waits until
  // every member has done the same. All members call it equally often.
  void all_gather(int member);

  // Joins the workers; the team is then empty.
  void stop();

 private:
  // Written by its member only; one per cache line.
  struct alignas(64) member_state {
    std::atomic<std::uint64_t> gathered{0};
    std::atomic<std::uint64_t> finished{0};
  };

  struct worker_start {
    team *self;
    int member;
  };
  static void *worker_main(void *start);
  void work(int member);
  template <class Ready>
  void wait_until(Ready ready);
  void wake_sleepers();

  int size_ = 1;
  job_fn job_ = nullptr;
  void *context_ = nullptr;
  std::unique_ptr<member_state[]> members_;
  // pthreads, not std::thread: its per-callable type information would be
  // exported from the library.
  std::unique_ptr<pthread_t[]> workers_;
  std::unique_ptr<worker_start[]> starts_;
  int started_ = 0;

  alignas(64) std::atomic<std::uint64_t> posted_{0};
  std::atomic<bool> stopping_{false};
  // Touched only on the way to and from sleep.
  alignas(64) std::atomic<std::uint32_t> epoch_{0};
  std::atomic<std::int32_t> sleepers_{0};
};

}  // namespace elms
}  // namespace keltra
