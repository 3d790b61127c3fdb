// What the echo benches share besides their rooms: the speech files made by
// perf/echo/make_speech.sh and the process's CPU clock.
#pragma once

#include <string>
#include <vector>

namespace echo_io {

// Raw 16-bit mono samples as floats; empty when the file cannot be read or
// holds nothing.
std::vector<float> read_s16(const std::string &path);

// CPU seconds of the whole process so far.
double cpu_now();

}  // namespace echo_io
