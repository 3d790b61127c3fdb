// Runs a program the way a user at a console would, but with its three
// standard streams under the test's control, and collects what it printed.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace keltra_test {

struct run_options {
  // Bytes fed to standard input through a pipe; without it, standard input
  // is /dev/null (end of file at once).
  std::optional<std::string> input;
  // Keep the write end of the input pipe open until the program has ended,
  // so it cannot see end of file after the input.
  bool keep_input_open = false;
  // Send standard output to this file (created or truncated) instead of
  // collecting it, e.g. "/dev/full".
  std::optional<std::string> output_file;
  // Environment variables removed for the program; the rest is inherited.
  std::vector<std::string> unset_env;
};

struct run_result {
  bool started = false;  // false: the program could not be spawned at all
  int exit_status = -1;  // valid when the program exited normally
  int term_signal = 0;   // the signal that ended it, 0 if it exited
  std::string out;       // standard output (empty with output_file)
  std::string err;       // standard error

  bool exited_with(int status) const {
    return started && term_signal == 0 && exit_status == status;
  }
};

// Starts path with no arguments and waits for it to end. Safe to call from
// several threads at once.
run_result run_program(const std::string &path, const run_options &options = {});

// "exit status N", "killed by signal N" or "not started", for messages.
std::string describe(const run_result &result);

}  // namespace keltra_test
