#include "pending_file.h"

#include "command_line.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

namespace keltra_tool {

namespace {

// The one temporary file a signal handler may have to remove.
char pending_path[PATH_MAX];
volatile sig_atomic_t pending_set = 0;

const int cleanup_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void remove_pending_and_die(int sig) {
  if (pending_set) unlink(pending_path);
  // Die of the same signal, so that the parent sees how the process ended.
  signal(sig, SIG_DFL);
  raise(sig);
}

void install_handlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = remove_pending_and_die;
  sigemptyset(&action.sa_mask);
  for (int sig : cleanup_signals) sigaddset(&action.sa_mask, sig);
  for (int sig : cleanup_signals) {
    struct sigaction previous;
    // A signal the shell told the process to ignore stays ignored.
    if (sigaction(sig, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
    sigaction(sig, &action, nullptr);
  }
}

// Blocks the cleanup signals for its lifetime, so that the handler never
// sees the pending path half-written.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : cleanup_signals) sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, &saved_);
  }
  ~SignalsHeld() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }

 private:
  sigset_t saved_;
};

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

PendingFile::PendingFile(const std::string &destination) : destination_(destination) {
  install_handlers();
  std::string pattern = folder_of(destination) + "/." + name_of(destination) + ".keltra-XXXXXX";
  if (pattern.size() >= sizeof pending_path) throw Failure(destination + ": path too long");
  SignalsHeld held;
  fd_ = mkstemp(&pattern[0]);
  if (fd_ < 0) {
    throw Failure("cannot create a file in " + folder_of(destination) + ": " +
                  std::strerror(errno));
  }
  temporary_ = pattern;
  std::memcpy(pending_path, temporary_.c_str(), temporary_.size() + 1);
  pending_set = 1;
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
    pending_set = 0;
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
  pending_set = 0;
}

int scratch_file_beside(const std::string &beside) {
  std::string pattern = folder_of(beside) + "/." + name_of(beside) + ".scratch-XXXXXX";
  SignalsHeld held;
  const int fd = mkstemp(&pattern[0]);
  if (fd < 0) {
    throw Failure("cannot create a scratch file in " + folder_of(beside) + ": " +
                  std::strerror(errno));
  }
  unlink(pattern.c_str());
  return fd;
}

}  // namespace keltra_tool
