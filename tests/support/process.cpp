/*
 * Spawns a program with standard input from a pipe or /dev/null, standard output to a pipe or a
 * file, and standard error to a pipe, and collects what it writes. After the spawn the parent
 * closes the child's ends of the pipes, so end of file arrives once the child exits. A single poll
 * loop then feeds the input and drains both output pipes until both are closed. Finally it waits
 * for the child and records its exit status or terminating signal. A result whose started is false
 * means a pipe or the spawn failed.
 */
#include "support/process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace keltra_test {
namespace {

// A pipe whose ends are not inherited by any other child spawned meanwhile
// from another thread: a stray write end would keep our read from ending.
struct pipe_fds {
  int read = -1;
  int write = -1;
  bool open() {
    int fds[2];
    // With O_CLOEXEC any exec'd child drops these descriptors. The spawned child gets its standard
    // streams only through the dup2 actions, because a duplicate does not keep the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read = fds[0];
    write = fds[1];
    return true;
  }
};

void close_fd(int &fd) {
  if (fd >= 0) ::close(fd);
  // Resetting to -1 makes repeated calls harmless and marks the end as closed for the poll loop.
  fd = -1;
}

std::vector<std::string> child_environment(const std::vector<std::string> &unset) {
  std::vector<std::string> env;
  for (char **e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    bool keep = true;
    for (const std::string &name : unset) {
      // The match includes the '=', so unsetting "PATH" does not also drop an entry such as
      // "PATHEXT=...".
      if (entry.compare(0, name.size() + 1, name + "=") == 0) keep = false;
    }
    if (keep) env.push_back(entry);
  }
  return env;
}

}  // namespace

run_result run_program(const std::string &path, const run_options &options) {
  // Writing into the input pipe of a program that has already ended must
  // give EPIPE here, not kill the test. The child gets SIGPIPE back below.
  static std::once_flag ignore_sigpipe;
  std::call_once(ignore_sigpipe, [] { std::signal(SIGPIPE, SIG_IGN); });

  run_result result;
  pipe_fds in, out, err;
  // When output goes to a file, out is still opened. Its write end is closed at once below, so
  // out.read sees end of file on the first read.
  if ((options.input && !in.open()) || !out.open() || !err.open()) return result;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.input) {
    posix_spawn_file_actions_adddup2(&actions, in.read, 0);
  } else {
    // Without input, the child reads from /dev/null and hits end of file at once, rather than
    // inheriting the test's own standard input.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (options.output_file) {
    posix_spawn_file_actions_addopen(&actions, 1, options.output_file->c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  } else {
    posix_spawn_file_actions_adddup2(&actions, out.write, 1);
  }
  posix_spawn_file_actions_adddup2(&actions, err.write, 2);

  // Default dispositions and nothing blocked, as from a shell.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> env = child_environment(options.unset_env);
  std::vector<char *> envp;
  for (std::string &e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = path;
  // argv holds only the program path as argv[0]; no arguments are passed.
  char *argv[] = {program.data(), nullptr};

  pid_t pid = -1;
  const int spawn_error =
      ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent must drop its copies of the child's ends. Otherwise out.read and err.read would
  // never reach end of file while the parent still held a write end.
  close_fd(in.read);
  close_fd(out.write);
  close_fd(err.write);
  if (spawn_error != 0) {
    close_fd(in.write);
    close_fd(out.read);
    close_fd(err.read);
    return result;
  }
  result.started = true;

  // Feed the input and drain both outputs together, so that no pipe fills
  // up and stalls the program.
  const std::string input = options.input.value_or("");
  std::size_t written = 0;
  // Empty input closes the child's stdin at once so it sees end of file, unless keep_input_open
  // asks to keep it open.
  if (options.input && input.empty() && !options.keep_input_open) close_fd(in.write);
  while (out.read >= 0 || err.read >= 0) {
    pollfd fds[3];
    nfds_t count = 0;
    // in.write is polled only while bytes remain to be sent. With keep_input_open it stays open
    // but is no longer polled once all input is written.
    const bool feeding = in.write >= 0 && written < input.size();
    if (feeding) fds[count++] = {in.write, POLLOUT, 0};
    if (out.read >= 0) fds[count++] = {out.read, POLLIN, 0};
    if (err.read >= 0) fds[count++] = {err.read, POLLIN, 0};
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t k = 0; k < count; ++k) {
      if (fds[k].revents == 0) continue;
      if (fds[k].fd == in.write) {
        const ssize_t n = ::write(in.write, input.data() + written, input.size() - written);
        if (n > 0) written += static_cast<std::size_t>(n);
        // A hard write error, such as EPIPE after the child has exited, counts all input as sent
        // so feeding stops.
        if (n < 0 && errno != EINTR && errno != EAGAIN) written = input.size();
        if (written == input.size() && !options.keep_input_open) close_fd(in.write);
        continue;
      }
      // Any nonzero revents, including a hang-up, leads to a read. A read returning 0 closes that
      // fd, and the loop ends once both outputs are closed.
      int &fd = fds[k].fd == out.read ? out.read : err.read;
      std::string &sink = fds[k].fd == out.read ? result.out : result.err;
      char buffer[65536];
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        sink.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        close_fd(fd);
      }
    }
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // With keep_input_open the input pipe stays open through the wait and is closed only here, after
  // the child has ended.
  close_fd(in.write);
  if (WIFEXITED(status)) {
    result.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  }
  return result;
}

std::string describe(const run_result &result) {
  // The checks run in order: not started first, then a terminating signal, then the exit status.
  if (!result.started) return "not started";
  if (result.term_signal != 0) return "killed by signal " + std::to_string(result.term_signal);
  return "exit status " + std::to_string(result.exit_status);
}

}  // namespace keltra_test
