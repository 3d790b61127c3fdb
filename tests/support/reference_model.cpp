/*
 * Builds the expected dump of the adaptive workload in plain single precision. desired_sample
 * makes each d(i), and adaptive_reference feeds those values, delayed, through a shifting delay
 * line, a dot product and a coefficient update, with each product rounded on its own by
 * rounded_product. dump_line formats each pair, and split_lines breaks a program's output into
 * lines to compare against those lines.
 */
#include "support/reference_model.h"

#include <cstdio>

namespace keltra_test {
namespace {

// Every product is stored before it is used, so it is rounded to float on
// its own whatever the compiler would otherwise fuse or keep wider.
float rounded_product(float a, float b) {
  // The volatile store keeps a * b from being fused into a multiply-add with the sum that follows.
  volatile float p = a * b;
  return p;
}

}  // namespace

float desired_sample(int i, int r) {
  // i % 1499 is the sawtooth's position: i = 1500 gives 1/1499 - 0.5, just above -0.5.
  const float saw = static_cast<float>(i % 1499) / 1499.0f - 0.5f;
  const float noise = static_cast<float>(r) / 32767.0f;
  const float sum = noise + saw;
  // For r from 0 to 32767, as the generator gives, noise lies in [0, 1], so d lies within [-1, 1).
  return sum - 0.5f;
}

adaptive_trace adaptive_reference(int tap, int loop) {
  const std::size_t n = static_cast<std::size_t>(tap);
  std::vector<float> line(n, 0.0f);
  std::vector<float> coef(n, 0.0f);
  adaptive_trace trace;
  trace.desired.reserve(static_cast<std::size_t>(loop));
  trace.output.reserve(static_cast<std::size_t>(loop));
  c_standard_generator generator;

  for (int i = 0; i < loop; ++i) {
    const float d = desired_sample(i, generator.next());
    // The filter sees the desired signal 100 iterations late, zero before.
    const float u = i >= 100 ? trace.desired[static_cast<std::size_t>(i - 100)] : 0.0f;
    // Shifting from the top down moves each sample before it is overwritten, and the oldest one
    // falls off the end.
    for (std::size_t k = n - 1; k > 0; --k) line[k] = line[k - 1];
    line[0] = u;
    float y = 0.0f;
    for (std::size_t k = 0; k < n; ++k) y = y + rounded_product(line[k], coef[k]);
    const float e = d - y;
    // The step is formed in double and rounded to float once, rather than multiplying e by a
    // float-rounded 1e-6.
    const float step = static_cast<float>(static_cast<double>(e) * 1e-6);
    // The update uses the same shifted line that produced y, so error and input belong to the same
    // iteration.
    for (std::size_t k = 0; k < n; ++k) coef[k] = coef[k] + rounded_product(step, line[k]);
    trace.desired.push_back(d);
    trace.output.push_back(y);
  }
  return trace;
}

std::string dump_line(float desired, float output) {
  char text[128];
  std::snprintf(text, sizeof text, "%15.12f\t%15.12f\n", static_cast<double>(desired),
                static_cast<double>(output));
  return text;
}

std::vector<std::string> split_lines(const std::string &text) {
  std::vector<std::string> lines;
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t end = text.find('\n', begin);
    // A text not ending in '\n' keeps its tail as a last line, a trailing '\n' adds no empty line,
    // and an empty text gives no lines.
    if (end == std::string::npos) {
      lines.push_back(text.substr(begin));
      break;
    }
    lines.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return lines;
}

}  // namespace keltra_test
