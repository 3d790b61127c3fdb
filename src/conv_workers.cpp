/*
 * Runs the pool declared in conv_workers.h. start allocates the slots and thread handles,
 * initialises the per-job and shared semaphores, creates the threads and may raise them to
 * SCHED_FIFO; any failure calls stop, which undoes exactly the steps reached. post sets a job's
 * flag and then posts the shared semaphore; a woken worker claims one flagged job, runs it and
 * posts that job's semaphore, which collect waits on.
 */
#include "conv_workers.h"

#include <sched.h>

#include <cerrno>
#include <new>

namespace keltra {
namespace {

void wait_on(sem_t *s) noexcept {
  // errno is saved and restored so callers never see the EINTR or other errors from the retry
  // loop.
  const int saved = errno;
  while (sem_wait(s) != 0 && errno == EINTR) {
  }
  errno = saved;
}

}  // namespace

int conv_workers::start(std::size_t threads, int priority, std::size_t jobs, job_fn fn,
                        void *context) noexcept {
  fn_ = fn;
  context_ = context;
  jobs_ = jobs;
  slots_.reset(new (std::nothrow) slot[jobs]);
  threads_.reset(new (std::nothrow) pthread_t[threads]);
  if (!slots_ || !threads_) {
    stop();
    return ENOMEM;
  }
  // slots_ready_ advances only after a successful sem_init, so stop destroys exactly the
  // semaphores that exist.
  for (; slots_ready_ < jobs; ++slots_ready_) {
    if (sem_init(&slots_[slots_ready_].done, 0, 0) != 0) {
      stop();
      return ENOMEM;
    }
  }
  if (sem_init(&work_, 0, 0) != 0) {
    stop();
    return ENOMEM;
  }
  work_ready_ = true;
  priority_ = priority;
  for (; started_ < threads; ++started_) {
    const int error = pthread_create(&threads_[started_], nullptr, &conv_workers::main, this);
    if (error != 0) {
      stop();
      // Any pthread_create error other than EAGAIN is reported as ENOMEM.
      return error == EAGAIN ? EAGAIN : ENOMEM;
    }
    if (priority_ > 0) {
      sched_param sp{};
      sp.sched_priority = priority_;
      if (pthread_setschedparam(threads_[started_], SCHED_FIFO, &sp) != 0) {
        // Not permitted: this thread and the ones before it keep the
        // inherited policy, and so do the next ones.
        priority_ = 0;
      }
    }
  }
  if (priority_ == 0 && priority > 0) {
    // Threads raised before a refusal are put back to the inherited
    // policy, so that all run alike.
    int policy = 0;
    sched_param sp{};
    if (pthread_getschedparam(pthread_self(), &policy, &sp) == 0) {
      for (std::size_t t = 0; t < started_; ++t) pthread_setschedparam(threads_[t], policy, &sp);
    }
  }
  return 0;
}

void conv_workers::stop() noexcept {
  if (started_ > 0) {
    stopping_.store(true, std::memory_order_release);
    // One post per thread: each wakes once, sees stopping_ set (release here, acquire in work) and
    // returns, so every join completes.
    for (std::size_t t = 0; t < started_; ++t) sem_post(&work_);
    for (std::size_t t = 0; t < started_; ++t) pthread_join(threads_[t], nullptr);
  }
  started_ = 0;
  // Every counter and flag goes back to its initial value, so start may be called again.
  stopping_.store(false, std::memory_order_relaxed);
  if (work_ready_) sem_destroy(&work_);
  work_ready_ = false;
  for (std::size_t j = 0; j < slots_ready_; ++j) sem_destroy(&slots_[j].done);
  slots_ready_ = 0;
  slots_.reset();
  threads_.reset();
  priority_ = 0;
}

void conv_workers::post(std::size_t job) noexcept {
  slots_[job].posted.store(true, std::memory_order_release);
  sem_post(&work_);
}

bool conv_workers::collect(std::size_t job) noexcept {
  const int saved = errno;
  // The trywait fails with EAGAIN when the job is not done yet, so errno is saved around it too.
  const bool ready = sem_trywait(&slots_[job].done) == 0;
  errno = saved;
  if (!ready) wait_on(&slots_[job].done);
  return ready;
}

void *conv_workers::main(void *self) noexcept {
  static_cast<conv_workers *>(self)->work();
  return nullptr;
}

void conv_workers::work() noexcept {
  for (;;) {
    wait_on(&work_);
    if (stopping_.load(std::memory_order_acquire)) return;
    // One posting per wake-up: some job is posted and not yet taken.
    for (bool taken = false; !taken;) {
      for (std::size_t j = 0; j < jobs_ && !taken; ++j) {
        // The relaxed load skips the atomic exchange on unposted slots. The exchange lets only one
        // worker claim a posting, and its acquire pairs with the release in post.
        if (slots_[j].posted.load(std::memory_order_relaxed) &&
            slots_[j].posted.exchange(false, std::memory_order_acquire)) {
          fn_(context_, j);
          sem_post(&slots_[j].done);
          taken = true;
        }
      }
    }
  }
}

}  // namespace keltra
