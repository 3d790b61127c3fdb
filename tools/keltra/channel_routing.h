// Which input channel each impulse-response channel filters, and which
// output channel it adds to.
#ifndef KELTRA_TOOL_CHANNEL_ROUTING_H
#define KELTRA_TOOL_CHANNEL_ROUTING_H

#include <string>
#include <vector>

namespace keltra_tool {

// out[output] += filter[filter] * in[input]
struct Path {
  int input;
  int output;
  int filter;
};

struct Routing {
  int inputs = 0;
  int outputs = 0;
  std::vector<Path> paths;
};

// The routing for an input of `input_channels` and an impulse response of
// `filter_channels`, by these rules, first match wins:
//   - a mono impulse response filters every input channel;
//   - as many channels as the input: channel c filters input channel c;
//   - a mono input: each impulse-response channel makes one output channel;
//   - a stereo input and a 4-channel impulse response (true stereo):
//     channels L->L, L->R, R->L, R->R, that is left input to left output,
//     left input to right output, right input to left output, right input
//     to right output; each output is the sum of its paths.
// Throws Failure naming both files for any other combination.
Routing route_convolution(int input_channels, int filter_channels, const std::string &input_name,
                          const std::string &filter_name);

}  // namespace keltra_tool

#endif  // KELTRA_TOOL_CHANNEL_ROUTING_H
