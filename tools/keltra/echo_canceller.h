// The adaptive filters behind keltra cancel-echo, one per microphone
// channel, each fed the far end that echoes in its channel. The command
// sees only this class: the engine it uses stays behind it.
#ifndef KELTRA_TOOL_ECHO_CANCELLER_H
#define KELTRA_TOOL_ECHO_CANCELLER_H

#include "sound_file.h"

#include <keltra/fdaf.h>

#include <vector>

namespace keltra_tool {

struct EchoSettings {
  long long taps;   // the longest echo path, in samples
  long long block;  // samples per adaptation
  float step;       // 0 < step < 1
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

  // Every call of process() takes a whole number of these frames.
  long long granule() const { return settings_.block; }
  long long taps() const { return settings_.taps; }

  // For frames 0 .. count-1 of the next stretch of the streams:
  // echo[c] = the echo of far in mic[c], as the filter of channel c
  // estimates it, and out[c] = mic[c] - echo[c]; the filters learn from
  // the stretch. far has far_channels planes, the others mic_channels.
  void process(const Planes &far, const Planes &mic, Planes &out, Planes &echo, long long count);

  // The taps channel c's filter has learnt: taps[k] weights far[t - k].
  void filter(int channel, float *taps);

 private:
  EchoSettings settings_;
  int far_channels_;
  std::vector<keltra_fdaf *> filters_;
};

}  // namespace keltra_tool

#endif  // KELTRA_TOOL_ECHO_CANCELLER_H
