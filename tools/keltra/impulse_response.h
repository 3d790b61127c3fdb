// Reading an impulse response and shaping it for convolution: resampled to
// the input's rate, trimmed, cut to a length, delayed.
#ifndef KELTRA_TOOL_IMPULSE_RESPONSE_H
#define KELTRA_TOOL_IMPULSE_RESPONSE_H

#include "sound_file.h"

namespace keltra_tool {

// What --trim cuts: frames where every channel stays this far below the
// impulse response's peak, before its first louder frame and after its last.
constexpr double trim_threshold_db = -60.0;

struct ImpulseResponse {
  Planes planes;        // one per channel, `frames` long each
  long long frames = 0;
};

// Every frame of `file` (a pipe too: read to its end). Throws Failure for a
// file that ends early or holds no frame.
ImpulseResponse read_impulse_response(SoundReader &file);

struct Shaping {
  bool trim = false;       // cut the quiet start and end (trim_threshold_db)
  long long length = -1;   // frames to keep after the trim; -1: all
  long long predelay = 0;  // frames of silence put before it
};

// Applies `shaping` to `ir` in the order of the fields. The result has at
// least one frame (an impulse response of zeros trims to one zero).
ImpulseResponse shape_impulse_response(const ImpulseResponse &ir, const Shaping &shaping);

}  // namespace keltra_tool

#endif  // KELTRA_TOOL_IMPULSE_RESPONSE_H
