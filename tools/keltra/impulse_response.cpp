/*
 * Reads a whole impulse response into per-channel planes, either sized up front from a known frame
 * count or grown chunk by chunk for a pipe. It then builds a shaped copy: an optional trim to the
 * frames around the loud part, a cut to a maximum length, and leading zeros for a predelay.
 * Reading must come before shaping, which takes the complete planes.
 */
#include "impulse_response.h"

#include "command_line.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace keltra_tool {

namespace {

// Frames read at a time.
constexpr long long read_chunk = 65536;

}  // namespace

ImpulseResponse read_impulse_response(SoundReader &file) {
  const int channels = file.channels();
  ImpulseResponse ir;
  // For a known length the planes are allocated once; a pipe starts with empty planes that grow
  // with each chunk.
  ir.planes = make_planes(channels, file.frames() > 0 ? file.frames() : 0);
  Planes chunk = make_planes(channels, read_chunk);
  for (;;) {
    const long long known = file.frames();
    // For a known length, the last read asks only for the frames still missing, so it never
    // overruns the preallocated planes.
    const long long wanted = known >= 0 ? std::min(read_chunk, known - ir.frames) : read_chunk;
    if (wanted <= 0) break;
    const long long got = file.read(chunk, wanted);
    if (got == 0) break;
    for (int c = 0; c < channels; ++c) {
      std::vector<float> &plane = ir.planes[c];
      if (known < 0) plane.resize(static_cast<size_t>(ir.frames + got));
      std::copy(chunk[c].begin(), chunk[c].begin() + got, plane.begin() + ir.frames);
    }
    ir.frames += got;
  }
  // A file that stops before its declared frame count is reported, rather than being used shorter.
  if (file.frames() >= 0 && ir.frames != file.frames()) {
    throw Failure(file.path() + ": the file ends after " + std::to_string(ir.frames) + " of its " +
                  std::to_string(file.frames()) + " frames");
  }
  if (ir.frames == 0) throw Failure(file.path() + ": the impulse response has no frames");
  return ir;
}

ImpulseResponse shape_impulse_response(const ImpulseResponse &ir, const Shaping &shaping) {
  long long first = 0;
  long long end = ir.frames;
  if (shaping.trim) {
    float peak = 0.0f;
    for (const std::vector<float> &plane : ir.planes) {
      for (long long i = 0; i < ir.frames; ++i) peak = std::max(peak, std::fabs(plane[i]));
    }
    // The threshold is the peak times 10^(−60/20) = 0.001, e.g. 0.0005 for a peak of 0.5.
    const float threshold = peak * static_cast<float>(std::pow(10.0, trim_threshold_db / 20.0));
    auto loud = [&](long long i) {
      for (const std::vector<float> &plane : ir.planes) {
        if (std::fabs(plane[i]) > threshold) return true;
      }
      return false;
    };
    // A positive peak guarantees at least one frame above the threshold, so both scans stop inside
    // the planes. An all-zero response is kept as a single frame.
    if (peak > 0.0f) {
      while (!loud(first)) ++first;
      while (!loud(end - 1)) --end;
    } else {
      end = 1;
    }
  }
  if (shaping.length > 0) end = std::min(end, first + shaping.length);

  ImpulseResponse shaped;
  // The predelay frames are zeros in front of the kept stretch, e.g. a predelay of 600 and a kept
  // stretch of 1000 give 1600 frames.
  shaped.frames = shaping.predelay + (end - first);
  for (const std::vector<float> &plane : ir.planes) {
    std::vector<float> out(static_cast<size_t>(shaped.frames), 0.0f);
    std::copy(plane.begin() + first, plane.begin() + end, out.begin() + shaping.predelay);
    shaped.planes.push_back(std::move(out));
  }
  return shaped;
}

}  // namespace keltra_tool
