// What the benchmark programs write to standard error, for checking a run
// byte for byte.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace keltra_test {

enum class workload { fir, adaptive };

// One of the programs as a test drives it.
struct program {
  const char *name;
  const char *path;
  workload kind;
};

// Checks that err is exactly the status text of one run of loop iterations
// of a tap-coefficient filter: banner, waiting notice, one line of progress
// marks (one per 4000 iterations, the first after iteration 0), a line of
// whole seconds and the prompt without a newline. What follows the prompt
// is left in *rest (pass nullptr to require that nothing follows).
::testing::AssertionResult shows_run_protocol(const std::string &err, workload kind, int loop,
                                              int tap, std::string *rest = nullptr);

}  // namespace keltra_test
