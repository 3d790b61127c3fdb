// A progress bar on standard error, drawn only when standard error is a
// terminal and the job has already run for a moment, so that short jobs and
// redirected output never see it. Cleared when the job ends, however it ends.
#ifndef KELTRA_TOOL_PROGRESS_H
#define KELTRA_TOOL_PROGRESS_H

#include <chrono>
#include <string>

namespace keltra_tool {

class Progress {
 public:
  // `total` units of work; 0 or less: not known, nothing is drawn.
  Progress(std::string label, long long total);
  ~Progress();
  Progress(const Progress &) = delete;
  Progress &operator=(const Progress &) = delete;

  void advance(long long units);

 private:
  void clear();

  std::string label_;
  long long total_;
  long long done_ = 0;
  bool terminal_;
  bool drawn_ = false;
  int last_percent_ = -1;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace keltra_tool

#endif  // KELTRA_TOOL_PROGRESS_H
