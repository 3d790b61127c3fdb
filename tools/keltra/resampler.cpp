/*
 * Resamples multichannel filters in one libsoxr call and rescales them so their gain is kept;
 * resampled_frames fixes the length that resample_filter allocates and fills.
 */
#include "resampler.h"

#include "command_line.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace keltra_tool {

long long resampled_frames(long long frames, int from_rate, int to_rate) {
  // For example, 1 frame taken from 96000 to 8000 Hz rounds to 0 and is raised to 1.
  const double exact = static_cast<double>(frames) * to_rate / from_rate;
  return std::max(1LL, std::llround(exact));
}

Planes resample_filter(const Planes &planes, long long frames, int from_rate, int to_rate,
                       const std::string &name) {
  const long long out_frames = resampled_frames(frames, from_rate, to_rate);
  Planes out = make_planes(static_cast<int>(planes.size()), out_frames);
  std::vector<const float *> in_pointers;
  std::vector<float *> out_pointers;
  for (const std::vector<float> &plane : planes) in_pointers.push_back(plane.data());
  for (std::vector<float> &plane : out) out_pointers.push_back(plane.data());

  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
  size_t used = 0;
  size_t made = 0;
  // All channels go through together as separate float32 planes; no more than `frames` frames are
  // read and no more than out_frames are written.
  const soxr_error_t error = soxr_oneshot(
      from_rate, to_rate, static_cast<unsigned>(planes.size()), in_pointers.data(),
      static_cast<size_t>(frames), &used, out_pointers.data(), static_cast<size_t>(out_frames),
      &made, &io, &quality, nullptr);
  if (error != nullptr) {
    throw Failure(name + ": cannot resample from " + std::to_string(from_rate) + " to " +
                  std::to_string(to_rate) + " Hz (" + error + ")");
  }
  // Frames libsoxr did not make (it rounds the length its own way) are the
  // filter's silence.
  const float scale = static_cast<float>(static_cast<double>(from_rate) / to_rate);
  for (std::vector<float> &plane : out) {
    std::fill(plane.begin() + static_cast<long long>(made), plane.end(), 0.0f);
    for (float &v : plane) v *= scale;
  }
  return out;
}

}  // namespace keltra_tool
