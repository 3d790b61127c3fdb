// The run protocol all the programs follow: prepare, announce, time the
// filter loop with progress marks, report whole seconds, wait for one key,
// then the optional step after the key.
#pragma once

struct run_plan {
  void (*prepare)();      // fills or clears the arrays; runs before any output
  const char *banner;     // printf format taking LOOP, then TAP
  void (*iterate)(int i); // one filter iteration, i = 0 .. LOOP-1
  const char *prompt;     // written without a newline
  int (*after_key)();     // optional; its result becomes the exit status
};

// Runs the whole protocol and returns the program's exit status: 0, or what
// after_key returned.
int run_benchmark(const run_plan &plan);
