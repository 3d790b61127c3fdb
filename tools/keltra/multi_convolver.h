// Several input channels through a matrix of long FIR filters, one
// keltra_conv engine per path, fed whole blocks.
#ifndef KELTRA_TOOL_MULTI_CONVOLVER_H
#define KELTRA_TOOL_MULTI_CONVOLVER_H

#include "channel_routing.h"
#include "sound_file.h"

#include <keltra/conv.h>

#include <vector>

namespace keltra_tool {

class MultiConvolver {
 public:
  // filters[f][0 .. taps-1] are the impulse responses the paths name;
  // every call of process() hands over `block` samples per channel (a power
  // of two the engine takes). Throws Failure when an engine cannot be made.
  MultiConvolver(const Planes &filters, long long taps, const Routing &routing, long long block);
  ~MultiConvolver();
  MultiConvolver(const MultiConvolver &) = delete;
  MultiConvolver &operator=(const MultiConvolver &) = delete;

  // out[o][0 .. block-1] = sum over the paths into o of their filter applied
  // to their input channel, in[i][0 .. block-1] being the next block.
  void process(const Planes &in, Planes &out);

  // Bytes the engines for `paths` filters of `taps` taps take, about.
  static double memory_needed(long long taps, long long paths, long long block);

 private:
  Routing routing_;
  long long block_;
  std::vector<keltra_conv *> engines_;
  std::vector<float> scratch_;
};

}  // namespace keltra_tool

#endif  // KELTRA_TOOL_MULTI_CONVOLVER_H
