// Several input channels through a matrix of long FIR filters, fed whole
// blocks. The paths are split into groups that share no channel (a mono
// input and all its outputs, the paths of true stereo, one channel of
// a per-channel impulse response); each group is one keltra_convm engine,
// which transforms each of its inputs once for all of its outputs.
#ifndef KELTRA_TOOL_MULTI_CONVOLVER_H
#define KELTRA_TOOL_MULTI_CONVOLVER_H

#include "channel_routing.h"
#include "sound_file.h"

#include <keltra/convm.h>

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
  // to their input channel, in[i][0 .. block-1] being the next block. An
  // output no path reaches is zero.
  void process(const Planes &in, Planes &out);

  // Bytes the engines for `routing`'s paths with filters of `taps` taps
  // take while they are made, about.
  static double memory_needed(long long taps, const Routing &routing, long long block);

 private:
  // One engine: the input and output channels it reads and writes, in the
  // order of its own channels.
  struct Group {
    std::vector<int> inputs;
    std::vector<int> outputs;
    keltra_convm *engine = nullptr;
  };

  long long block_;
  std::vector<Group> groups_;
  std::vector<int> unreached_;  // outputs no path reaches
  std::vector<const float *> in_pointers_;
  std::vector<float *> out_pointers_;
};

}  // namespace keltra_tool

#endif  // KELTRA_TOOL_MULTI_CONVOLVER_H
