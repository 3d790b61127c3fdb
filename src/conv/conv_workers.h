// The worker threads of a convolution engine: threads that run numbered
// jobs, at most one posting of each job at a time. The engine posts a job
// when a level's input segment completes and collects it when the level's
// output is first needed. Each job belongs to one thread; the engine deals
// its levels out smallest first, one per thread, the last thread taking the
// rest. A thread runs its posted job of the lowest number first (the
// smallest level, the earliest due), and threads of smaller levels run at
// higher priorities under SCHED_FIFO, so a small level's job overtakes a
// large one's, as zita-convolver's levels do.
//
// Posting and collecting take no lock: a semaphore per thread counts its
// postings, and each job has a semaphore of its own that the worker posts
// when the job is done (sem_post never blocks; a collect that finds the job
// done does not enter the kernel).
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
  // fn(context, job) by thread owner[job] (< threads). priority 0: the
  // threads inherit the calling thread's policy and priority; > 0: thread i
  // runs at SCHED_FIFO max(1, priority - i) when the system permits it, all
  // inherit otherwise (priority() tells). Returns 0, or ENOMEM or EAGAIN
  // with nothing left running.
  int start(std::size_t threads, int priority, std::size_t jobs, const std::size_t *owner,
            job_fn fn, void *context) noexcept;

  // Joins the threads. No job may be posted and not collected.
  void stop() noexcept;

  // Hands job to the workers; it must not be posted and not yet collected.
  void post(std::size_t job) noexcept;

  // True when the posted job is done (it is then collected).
  bool done(std::size_t job) noexcept;
  // For a posted job not done: true when no worker had taken it yet (it is
  // then the caller's to run, and collected); false when a worker runs it.
  bool take_back(std::size_t job) noexcept;
  // Waits for the posted job, which a worker runs, to be done.
  void wait(std::size_t job) noexcept;

  std::size_t threads() const noexcept { return started_; }
  // The SCHED_FIFO priority of the first thread, 0 when they inherit.
  int priority() const noexcept { return priority_; }

 private:
  struct slot {
    std::atomic<bool> posted{false};
    std::size_t owner = 0;
    sem_t done;
  };
  struct thread {
    conv_workers *pool;
    std::size_t index;
    pthread_t id;
    sem_t work;  // one count per posting of its jobs
  };
  static void *main(void *self) noexcept;
  void work(thread &self) noexcept;

  job_fn fn_ = nullptr;
  void *context_ = nullptr;
  std::size_t jobs_ = 0;
  std::unique_ptr<slot[]> slots_;
  std::size_t slots_ready_ = 0;  // semaphores initialised
  // pthreads, not std::thread: its per-callable type information would be
  // exported from the library.
  std::unique_ptr<thread[]> threads_;
  std::size_t threads_ready_ = 0;  // semaphores initialised
  std::size_t started_ = 0;
  int priority_ = 0;
  std::atomic<bool> stopping_{false};
};

}  // namespace keltra
