#include "pending_file.h"

#include "command_line.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace keltra_tool {

namespace {

// The temporary files a signal handler may have to remove: a path is
// complete before its slot is marked in use.
struct PendingSlot {
  char path[PATH_MAX];
  volatile sig_atomic_t in_use;
};
constexpr int pending_slots = 4;  // the most outputs a command writes, and room
PendingSlot pending[pending_slots];

// Every signal whose default action ends the process, that can be caught:
// besides the usual INT, TERM, HUP and QUIT, timers and limits (ALRM,
// VTALRM, PROF, XCPU), user signals, a closed pipe, faults (the handler
// removes the files and the fault then ends the process as before), and
// the real-time signals. SIGXFSZ is ignored instead (see the header).
std::vector<int> terminate_signals() {
  std::vector<int> signals = {SIGHUP,  SIGINT,  SIGQUIT, SIGILL,    SIGTRAP, SIGABRT,
                              SIGBUS,  SIGFPE,  SIGUSR1, SIGSEGV,   SIGUSR2, SIGPIPE,
                              SIGALRM, SIGTERM, SIGXCPU, SIGVTALRM, SIGPROF, SIGSYS};
#ifdef SIGPOLL
  signals.push_back(SIGPOLL);
#endif
#ifdef SIGSTKFLT
  signals.push_back(SIGSTKFLT);
#endif
#ifdef SIGPWR
  signals.push_back(SIGPWR);
#endif
#ifdef SIGRTMIN
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) signals.push_back(sig);
#endif
  return signals;
}

extern "C" void remove_pending_and_die(int sig) {
  const int saved_errno = errno;
  for (PendingSlot &slot : pending) {
    if (slot.in_use) unlink(slot.path);
  }
  // Die of the same signal, so that the parent sees how the process ended:
  // the signal is blocked here and arrives, with its default action, when
  // the handler returns (a fault comes back by itself).
  signal(sig, SIG_DFL);
  raise(sig);
  errno = saved_errno;
}

// Blocks every handled signal for its lifetime, so that the handler never
// sees a slot half-written.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t set;
    sigfillset(&set);
    sigprocmask(SIG_BLOCK, &set, &saved_);
  }
  ~SignalsHeld() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }

 private:
  sigset_t saved_;
};

int take_slot(const std::string &path) {
  for (int i = 0; i < pending_slots; ++i) {
    if (!pending[i].in_use) {
      std::memcpy(pending[i].path, path.c_str(), path.size() + 1);
      std::atomic_signal_fence(std::memory_order_seq_cst);
      pending[i].in_use = 1;
      return i;
    }
  }
  return -1;
}

void free_slot(int slot) {
  if (slot >= 0) pending[slot].in_use = 0;
}

std::string folder_of(const std::string &path) {
  const std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string name_of(const std::string &path) {
  const std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

void install_signal_handlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  signal(SIGXFSZ, SIG_IGN);
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = remove_pending_and_die;
  sigfillset(&action.sa_mask);
  for (int sig : terminate_signals()) {
    struct sigaction previous;
    // A signal the shell told the process to ignore stays ignored, and one
    // that someone else handles (a sanitizer's fault handler) stays theirs.
    if (sigaction(sig, nullptr, &previous) != 0 || previous.sa_handler != SIG_DFL ||
        (previous.sa_flags & SA_SIGINFO) != 0) {
      continue;
    }
    sigaction(sig, &action, nullptr);
  }
}

PendingFile::PendingFile(const std::string &destination) : destination_(destination) {
  install_signal_handlers();
  std::string pattern = folder_of(destination) + "/." + name_of(destination) + ".keltra-XXXXXX";
  if (pattern.size() >= PATH_MAX) throw Failure(destination + ": path too long");
  SignalsHeld held;
  fd_ = mkstemp(&pattern[0]);
  if (fd_ < 0) {
    throw Failure("cannot create a file in " + folder_of(destination) + ": " +
                  std::strerror(errno));
  }
  temporary_ = pattern;
  slot_ = take_slot(temporary_);
  if (slot_ < 0) {
    close(fd_);
    unlink(temporary_.c_str());
    throw Failure(destination + ": too many outputs at once");
  }
  // mkstemp makes the file private; give it what a new file would get.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd_, 0666 & ~mask);
}

PendingFile::~PendingFile() {
  if (fd_ >= 0) close(fd_);
  if (!committed_) {
    SignalsHeld held;
    unlink(temporary_.c_str());
    free_slot(slot_);
  }
}

int PendingFile::release_descriptor() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void PendingFile::commit() {
  // The writer has closed its descriptor; reopen to flush the data to disk
  // before the rename makes it visible.
  const int fd = open(temporary_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
  SignalsHeld held;
  if (rename(temporary_.c_str(), destination_.c_str()) != 0) {
    throw Failure("cannot write " + destination_ + ": " + std::strerror(errno));
  }
  committed_ = true;
  free_slot(slot_);
}

int scratch_file_beside(const std::string &beside) {
  std::string folder = folder_of(beside);
  std::string stem = name_of(beside);
  if (beside == "-") {
    const char *tmpdir = std::getenv("TMPDIR");
    folder = tmpdir && *tmpdir ? tmpdir : "/tmp";
    stem = "keltra";
  }
  std::string pattern = folder + "/." + stem + ".scratch-XXXXXX";
  SignalsHeld held;
  const int fd = mkstemp(&pattern[0]);
  if (fd < 0) {
    throw Failure("cannot create a scratch file in " + folder + ": " + std::strerror(errno));
  }
  unlink(pattern.c_str());
  return fd;
}

}  // namespace keltra_tool
