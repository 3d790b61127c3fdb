// The worker threads of a convolution engine: a pool of threads that run
// numbered jobs, at most one posting of each job at a time. The engine
// posts a job when a level's input segment completes and collects it when
// the level's output is first needed; a worker that takes a free job runs
// the posted job of the lowest number first (the smallest level, the
// earliest due).
//
// Posting and collecting take no lock: a counting semaphore wakes a worker
// per posting, and each job has a semaphore of its own that the worker
// posts when the job is done (sem_post never blocks; a collect that finds
// the job done does not enter the kernel).
//
// fork(): the workers do not exist in a child, so an engine with workers
// must not be used there (destroy included).
#pragma once

#include <semaphore.h>
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <memory>

namespace keltra {

class conv_workers {
 public:
  using job_fn = void (*)(void *context, std::size_t job);

  conv_workers() = default;
  conv_workers(const conv_workers &) = delete;
  conv_workers &operator=(const conv_workers &) = delete;
  ~conv_workers() { stop(); }

  // Starts `threads` threads (>= 1) for jobs 0 .. jobs-1, each run as
  // fn(context, job). priority 0: the threads inherit the calling thread's
  // policy and priority; > 0: SCHED_FIFO at that priority when the system
  // permits it, inherited otherwise (priority() tells). Returns 0, or ENOMEM
  // or EAGAIN with nothing left running.
  int start(std::size_t threads, int priority, std::size_t jobs, job_fn fn,
            void *context) noexcept;

  // Joins the threads. No job may be posted and not collected.
  void stop() noexcept;

  // Hands job to the workers; it must not be posted and not yet collected.
  void post(std::size_t job) noexcept;

  // Waits for the posted job to be done: true when it already was.
  bool collect(std::size_t job) noexcept;

  std::size_t threads() const noexcept { return started_; }
  // The SCHED_FIFO priority the threads run at, 0 when they inherit.
  int priority() const noexcept { return priority_; }

 private:
  struct slot {
    std::atomic<bool> posted{false};
    sem_t done;
  };
  static void *main(void *self) noexcept;
  void work() noexcept;

  job_fn fn_ = nullptr;
  void *context_ = nullptr;
  std::size_t jobs_ = 0;
  std::unique_ptr<slot[]> slots_;
  std::size_t slots_ready_ = 0;  // semaphores initialised
  // pthreads, not std::thread: its per-callable type information would be
  // exported from the library.
  std::unique_ptr<pthread_t[]> threads_;
  std::size_t started_ = 0;
  int priority_ = 0;
  sem_t work_;
  bool work_ready_ = false;
  std::atomic<bool> stopping_{false};
};

}  // namespace keltra
