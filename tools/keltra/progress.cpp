/*
 * Draws a percentage bar on standard error and erases it when the object is destroyed. advance()
 * always adds to the count but redraws only when standard error is a terminal and the total is
 * known. It also waits until 300 ms have passed or a bar is already up, and redraws only when the
 * whole percent changes.
 */
#include "progress.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace keltra_tool {

namespace {
constexpr int bar_width = 40;
constexpr std::chrono::milliseconds first_draw_after(300);
}  // namespace

Progress::Progress(std::string label, long long total)
    : label_(std::move(label)),
      total_(total),
      terminal_(isatty(STDERR_FILENO) == 1),
      start_(std::chrono::steady_clock::now()) {}

Progress::~Progress() { clear(); }

void Progress::advance(long long units) {
  done_ += units;
  if (!terminal_ || total_ <= 0) return;
  if (!drawn_ && std::chrono::steady_clock::now() - start_ < first_draw_after) return;
  const int percent = static_cast<int>(std::min<long long>(100, done_ * 100 / total_));
  if (percent == last_percent_) return;
  last_percent_ = percent;
  // For example, 250 of 1000 units is 25 percent, which fills 10 of the 40 cells.
  const int filled = percent * bar_width / 100;
  std::fprintf(stderr, "\r%s [%.*s%*s] %3d%%", label_.c_str(), filled,
               "########################################", bar_width - filled, "", percent);
  std::fflush(stderr);
  drawn_ = true;
}

void Progress::clear() {
  if (!drawn_) return;
  std::fprintf(stderr, "\r\033[K");
  std::fflush(stderr);
  drawn_ = false;
}

}  // namespace keltra_tool
