/*
 * Turns an input's and an impulse response's channel counts into a list of paths, each naming an
 * input, an output and a filter channel. The first rule that fits wins, so a mono filter over a
 * mono input takes the first branch.
 */
#include "channel_routing.h"

#include "command_line.h"

namespace keltra_tool {

Routing route_convolution(int input_channels, int filter_channels, const std::string &input_name,
                          const std::string &filter_name) {
  Routing routing;
  routing.inputs = input_channels;
  if (filter_channels == 1 || filter_channels == input_channels) {
    routing.outputs = input_channels;
    // A mono filter puts filter 0 on every path; otherwise 3 inputs and 3 filter channels give
    // {0,0,0}, {1,1,1}, {2,2,2}.
    for (int c = 0; c < input_channels; ++c) routing.paths.push_back({c, c, filter_channels == 1 ? 0 : c});
  } else if (input_channels == 1) {
    routing.outputs = filter_channels;
    for (int c = 0; c < filter_channels; ++c) routing.paths.push_back({0, c, c});
  } else if (input_channels == 2 && filter_channels == 4) {
    routing.outputs = 2;
    // Output 0 sums filters 0 and 2, and output 1 sums filters 1 and 3.
    routing.paths = {{0, 0, 0}, {0, 1, 1}, {1, 0, 2}, {1, 1, 3}};
  } else {
    std::string needs = "1 channel (the same filter on every channel) or " +
                        std::to_string(input_channels) + " (one per channel)";
    if (input_channels == 2) needs += " or 4 (true stereo: L->L, L->R, R->L, R->R)";
    throw Failure(filter_name + " has " + count_of(filter_channels, "channel") + " and " +
                  input_name + " has " + count_of(input_channels, "channel") +
                  ": the impulse response must have " + needs);
  }
  return routing;
}

}  // namespace keltra_tool
