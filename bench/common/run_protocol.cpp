#include "run_protocol.h"

#include "sizes.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

void write_text(const char *text) { std::fwrite(text, 1, std::strlen(text), stderr); }

}  // namespace

int run_benchmark(const run_plan &plan) {
  plan.prepare();
  std::fprintf(stderr, plan.banner, LOOP, TAP);
  write_text("please wait...\n");

  const std::time_t start = std::time(nullptr);
  for (int i = 0; i < LOOP; ++i) {
    plan.iterate(i);
    if (i % PROGRESS_EVERY == 0) {
      std::fputc('*', stderr);
    }
  }
  std::fputc('\n', stderr);
  const std::time_t end = std::time(nullptr);
  std::fprintf(stderr, "%i[sec]\n", static_cast<int>(std::difftime(end, start)));

  write_text(plan.prompt);
  // Any key, or end of input, lets the run go on; what was read is not used.
  char key = 0;
  if (std::scanf("%c", &key) != 1) {
    key = 0;
  }

  return plan.after_key != nullptr ? plan.after_key() : 0;
}
