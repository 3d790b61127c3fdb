#include "conv/conv_workers.h"

#include "common/fp_mode.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <new>

namespace keltra {
namespace {

void wait_on(sem_t *s) noexcept {
  const int saved = errno;
  while (sem_wait(s) != 0 && errno == EINTR) {
  }
  errno = saved;
}

}  // namespace

int conv_workers::start(std::size_t threads, int priority, std::size_t jobs,
                        const std::size_t *owner, job_fn fn, void *context) noexcept {
  fn_ = fn;
  context_ = context;
  jobs_ = jobs;
  slots_.reset(new (std::nothrow) slot[jobs]);
  threads_.reset(new (std::nothrow) thread[threads]);
  if (!slots_ || !threads_) {
    stop();
    return ENOMEM;
  }
  for (; slots_ready_ < jobs; ++slots_ready_) {
    slots_[slots_ready_].owner = owner[slots_ready_];
    if (sem_init(&slots_[slots_ready_].done, 0, 0) != 0) {
      stop();
      return ENOMEM;
    }
  }
  for (; threads_ready_ < threads; ++threads_ready_) {
    threads_[threads_ready_].pool = this;
    threads_[threads_ready_].index = threads_ready_;
    if (sem_init(&threads_[threads_ready_].work, 0, 0) != 0) {
      stop();
      return ENOMEM;
    }
  }
  priority_ = priority;
  for (; started_ < threads; ++started_) {
    thread &t = threads_[started_];
    const int error = pthread_create(&t.id, nullptr, &conv_workers::main, &t);
    if (error != 0) {
      stop();
      return error == EAGAIN ? EAGAIN : ENOMEM;
    }
    if (priority_ > 0) {
      sched_param sp{};
      sp.sched_priority = std::max(1, priority_ - static_cast<int>(started_));
      // Not permitted: this thread and the next ones keep the inherited
      // policy, and the ones before are put back below.
      if (pthread_setschedparam(t.id, SCHED_FIFO, &sp) != 0) priority_ = 0;
    }
  }
  if (priority_ == 0 && priority > 0) {
    int policy = 0;
    sched_param sp{};
    if (pthread_getschedparam(pthread_self(), &policy, &sp) == 0) {
      for (std::size_t t = 0; t < started_; ++t) pthread_setschedparam(threads_[t].id, policy, &sp);
    }
  }
  return 0;
}

void conv_workers::stop() noexcept {
  if (started_ > 0) {
    stopping_.store(true, std::memory_order_release);
    for (std::size_t t = 0; t < started_; ++t) sem_post(&threads_[t].work);
    for (std::size_t t = 0; t < started_; ++t) pthread_join(threads_[t].id, nullptr);
  }
  started_ = 0;
  stopping_.store(false, std::memory_order_relaxed);
  for (std::size_t t = 0; t < threads_ready_; ++t) sem_destroy(&threads_[t].work);
  threads_ready_ = 0;
  for (std::size_t j = 0; j < slots_ready_; ++j) sem_destroy(&slots_[j].done);
  slots_ready_ = 0;
  slots_.reset();
  threads_.reset();
  priority_ = 0;
}

void conv_workers::post(std::size_t job) noexcept {
  slots_[job].posted.store(true, std::memory_order_release);
  sem_post(&threads_[slots_[job].owner].work);
}

bool conv_workers::done(std::size_t job) noexcept {
  const int saved = errno;
  const bool ready = sem_trywait(&slots_[job].done) == 0;
  errno = saved;
  return ready;
}

bool conv_workers::take_back(std::size_t job) noexcept {
  // The owner's count of postings stays one ahead: it wakes once more and
  // finds nothing to run.
  return slots_[job].posted.exchange(false, std::memory_order_acquire);
}

void conv_workers::wait(std::size_t job) noexcept { wait_on(&slots_[job].done); }

void *conv_workers::main(void *self) noexcept {
  thread &t = *static_cast<thread *>(self);
  const flush_subnormals mode;  // the streaming calls' mode, for the thread's life
  t.pool->work(t);
  return nullptr;
}

void conv_workers::work(thread &self) noexcept {
  for (;;) {
    wait_on(&self.work);
    if (stopping_.load(std::memory_order_acquire)) return;
    // One posting per count: one of this thread's jobs is posted and not
    // yet run (unless the caller took it back); the lowest first.
    for (std::size_t j = 0; j < jobs_; ++j) {
      if (slots_[j].owner == self.index &&
          slots_[j].posted.exchange(false, std::memory_order_acquire)) {
        fn_(context_, j);
        sem_post(&slots_[j].done);
        break;
      }
    }
  }
}

}  // namespace keltra
