// An independent model of the programs' workloads, written from their
// definitions rather than from the programs' sources, for comparing dumps
// bit for bit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace keltra_test {

// The C standard's example generator, seeded with 1: each draw returns bits
// 16..30 of the next state.
class c_standard_generator {
 public:
  int next() {
    state_ = (state_ * 1103515245ULL + 12345ULL) % 4294967296ULL;
    return static_cast<int>((state_ / 65536ULL) % 32768ULL);
  }

 private:
  std::uint64_t state_ = 1;
};

// d(i) of the adaptive workload for iteration i and random draw r: a
// sawtooth of period 1499 plus noise, all in single precision.
float desired_sample(int i, int r);

struct adaptive_trace {
  std::vector<float> desired;  // d(i)
  std::vector<float> output;   // y(i)
};

// Runs the adaptive workload with a shifting delay line of tap floats, an
// in-order float dot product and a float LMS update, for loop iterations.
adaptive_trace adaptive_reference(int tap, int loop);

// The program's dump line for one iteration: "%15.12f\t%15.12f\n".
std::string dump_line(float desired, float output);

// Splits text into lines without their '\n'; a last line without '\n' is
// kept too, so that a missing final newline shows up.
std::vector<std::string> split_lines(const std::string &text);

}  // namespace keltra_test
