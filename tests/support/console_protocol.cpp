/*
 * Rebuilds from kind, loop and tap the exact status text one run writes to standard error, then
 * compares err against it in three steps: the fixed head, a count of seconds and the prompt. Only
 * the seconds are read rather than rebuilt, because they depend on timing. Every mismatch returns
 * a failure that carries the whole of err.
 */
#include "support/console_protocol.h"

#include <cctype>

namespace keltra_test {

::testing::AssertionResult shows_run_protocol(const std::string &err, workload kind, int loop,
                                              int tap, std::string *rest) {
  const std::string numbers = std::to_string(loop) + "loop " + std::to_string(tap) + "tap ";
  const std::string banner =
      "running " + numbers +
      (kind == workload::fir ? "FIR filter\n" : "adaptive filter (FIR filter + LMS algorithm)\n");
  // One mark per started block of 4000 iterations: loop 1 to 4000 gives 1 mark, and 4001 gives 2.
  // A loop of 0 also gives 1, because (-1)/4000 truncates to 0.
  const int marks = (loop - 1) / 4000 + 1;
  const std::string head = banner + "please wait...\n" + std::string(marks, '*') + "\n";
  const std::string prompt = kind == workload::fir
                                 ? "hit retun key to exit"
                                 : "hit retun key to proceed or ctrl-C to exit";

  auto failure = [&err](const std::string &what) {
    return ::testing::AssertionFailure() << what << "\nstandard error was:\n" << err;
  };
  if (err.compare(0, head.size(), head) != 0) {
    return failure("does not start with:\n" + head);
  }
  // Whole seconds, any non-negative number: "%i[sec]\n".
  std::size_t at = head.size();
  const std::size_t digits_begin = at;
  while (at < err.size() && std::isdigit(static_cast<unsigned char>(err[at]))) ++at;
  const std::size_t digits = at - digits_begin;
  // Leading zeros are rejected, so "05" fails while a lone "0" passes.
  if (digits == 0 || (digits > 1 && err[digits_begin] == '0')) {
    return failure("no whole number of seconds after the progress line");
  }
  const std::string seconds_end = "[sec]\n";
  if (err.compare(at, seconds_end.size(), seconds_end) != 0) {
    return failure("the seconds are not followed by \"[sec]\\n\"");
  }
  at += seconds_end.size();
  if (err.compare(at, prompt.size(), prompt) != 0) {
    return failure("the seconds line is not followed by the prompt \"" + prompt + "\"");
  }
  at += prompt.size();
  // When rest is given, any trailing text is handed back to the caller instead of being rejected.
  if (rest != nullptr) {
    *rest = err.substr(at);
  } else if (at != err.size()) {
    return failure("unexpected text after the prompt: \"" + err.substr(at) + "\"");
  }
  return ::testing::AssertionSuccess();
}

}  // namespace keltra_test
