// The figures keltra cancel-echo --stats prints: how far below MIC the
// output is (ERLE, echo return loss enhancement, here MIC's energy over
// OUT's, in dB) over the whole stream and over its last quarter, and when
// the filter first came within 3 dB of the latter (convergence).
//
// The stream is cut into windows of 0.1 s. Convergence is the start of the
// first window whose own ERLE reaches the last quarter's less 3 dB, among
// the windows whose MIC energy is at least 1/100 of the mean window's (so
// that pauses of the far end, where MIC holds only near-end sound, do not
// count). The last quarter is the last ceil(W / 4) of the W windows.
#ifndef KELTRA_TOOL_ECHO_STATS_H
#define KELTRA_TOOL_ECHO_STATS_H

#include "sound_file.h"

#include <string>
#include <vector>

namespace keltra_tool {

class EchoStats {
 public:
  EchoStats(int channels, int rate);

  // Takes frames 0 .. count-1 of MIC and OUT, the next in the stream.
  void add(const Planes &mic, const Planes &out, long long count);

  // One line per channel: "channel 1: ERLE 24.3 dB over the whole file,
  // 31.2 dB over its last quarter; within 3 dB of that after 1.2 s".
  std::vector<std::string> report() const;

 private:
  struct Channel {
    std::vector<double> mic;  // energy per window
    std::vector<double> out;
  };

  long long window_;
  int rate_;
  long long filled_ = 0;  // frames in the last window
  std::vector<Channel> channels_;
};

}  // namespace keltra_tool

#endif  // KELTRA_TOOL_ECHO_STATS_H
