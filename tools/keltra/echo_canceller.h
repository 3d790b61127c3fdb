// The echo cancellers behind keltra cancel-echo, one keltra_aec per
// microphone channel, each fed the far end that echoes in its channel.
// The command sees only these classes: the engines stay behind them.
#ifndef KELTRA_TOOL_ECHO_CANCELLER_H
#define KELTRA_TOOL_ECHO_CANCELLER_H

#include "sound_file.h"

#include <keltra/aec.h>

#include <vector>

namespace keltra_tool {

struct EchoSettings {
  long long rate;       // Hz
  long long tail;       // the echo path after the bulk delay, in samples
  long long max_delay;  // the largest bulk delay searched, in samples (0: none)
  bool suppress;        // residual echo suppression with comfort noise
};

// What a channel's canceller has found.
struct EchoFindings {
  double delay;  // the bulk delay in samples, NaN when none was found
  double drift;  // near's clock against far's, ppm
  double erle;   // the canceller's running estimate of the echo removed, dB
};

class EchoCanceller {
 public:
  // far_channels is 1 (one far end for every microphone channel) or
  // mic_channels (channel c echoes in channel c). Throws Failure when an
  // engine cannot be made (out of memory, or settings it refuses).
  EchoCanceller(int far_channels, int mic_channels, const EchoSettings &settings);
  ~EchoCanceller();
  EchoCanceller(const EchoCanceller &) = delete;
  EchoCanceller &operator=(const EchoCanceller &) = delete;

  // The frames by which the cancellers' output lags the microphone.
  long long latency();

  // For frames 0 .. count-1 of the next stretch of the streams: out[c] =
  // the echo-free microphone of channel c, `latency()` frames late. far has
  // far_channels planes, the others mic_channels; any count.
  void process(const Planes &far, const Planes &mic, Planes &out, long long count);

  EchoFindings findings(int channel);

  // The echo path channel c's canceller has learnt, bulk delay included:
  // path_length() taps, taps[k] weighting far[t - k].
  long long path_length();
  void path(int channel, float *taps);

 private:
  int far_channels_;
  std::vector<keltra_aec *> cancellers_;
};

}  // namespace keltra_tool

#endif  // KELTRA_TOOL_ECHO_CANCELLER_H
