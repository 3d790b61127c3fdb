// Impulse responses brought to another sample rate with libsoxr.
#ifndef KELTRA_TOOL_RESAMPLER_H
#define KELTRA_TOOL_RESAMPLER_H

#include "sound_file.h"

namespace keltra_tool {

// planes[c][0 .. frames-1] at `from_rate`, resampled to `to_rate` (libsoxr,
// very high quality, linear phase: frame 0 stays at time 0) and scaled by
// from_rate / to_rate, so that the filter's frequency response keeps its
// level (a filter's gain at a frequency is the sum of its taps' phasors,
// and there are to_rate / from_rate times as many of them). The result has
// round(frames * to_rate / from_rate) frames, at least 1. Throws Failure
// naming `name` when libsoxr fails.
Planes resample_filter(const Planes &planes, long long frames, int from_rate, int to_rate,
                       const std::string &name);

// The frames resample_filter makes of `frames`.
long long resampled_frames(long long frames, int from_rate, int to_rate);

}  // namespace keltra_tool

#endif  // KELTRA_TOOL_RESAMPLER_H
