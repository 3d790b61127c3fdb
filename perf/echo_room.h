// The echo bench's rooms: impulse responses from the loudspeaker to the
// microphone, each scaled to unit energy.
#pragma once

#include <cstddef>
#include <random>
#include <vector>

namespace echo_room {

// x convolved with h, as long as x (keltra_conv).
std::vector<float> convolve(const std::vector<float> &h, const std::vector<float> &x);

// A direct path of gain 1 after `delay` samples and a decaying noise tail
// whose energy is twice the direct path's, 60 dB down after rt60 s, plus
// `reflections` early reflections within 30 ms of the direct path; `taps`
// long.
std::vector<float> exponential(std::size_t taps, std::size_t delay, int reflections, double rt60, int rate,
                               std::mt19937 &rng);

// A shoebox room by the image-source method (Allen and Berkley 1979): its
// size, the loudspeaker's and the microphone's positions, and each wall's
// absorption per octave band are drawn from the seeds, the absorption so
// that Eyring's reverberation time at 1 kHz is rt60, more absorbed at high
// frequencies (walls of different materials, air absorption); each band's
// decay is held to Eyring's time at its absorption; the loudspeaker 0.15 to
// 2.5 m from the microphone. `bulk` samples of pure delay come first; the
// response is `taps` long. The same `room` seed draws the same room;
// `placement` draws the positions in it (a path change moves them).
struct shoebox_room {
  double size[3];      // metres
  double speaker[3];   // loudspeaker position
  double mic[3];       // microphone position
  double rt60_1k;      // the reverberation time of its 1 kHz octave, measured
};
std::vector<float> shoebox(std::size_t taps, std::size_t bulk, double rt60, int rate, unsigned room,
                           unsigned placement, shoebox_room *drawn = nullptr);

// The reverberation time of h in seconds from Schroeder's backward integral
// from 50 ms after its strongest tap (the fall from -5 to -25 dB, times 3);
// NaN if it never falls that far.
double reverberation_time(const std::vector<float> &h, int rate);


}  // namespace echo_room
