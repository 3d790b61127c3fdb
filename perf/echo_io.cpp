/*
 * Reads raw 16-bit sample files into float vectors and samples the process's CPU clock.
 */
#include "echo_io.h"

#include <cstdint>
#include <cstdio>
#include <ctime>

namespace echo_io {

std::vector<float> read_s16(const std::string &path) {
  std::vector<float> out;
  std::FILE *in = std::fopen(path.c_str(), "rb");
  if (in == nullptr) return out;
  std::int16_t buf[4096];
  std::size_t got;
  // Samples keep host byte order; fread counts only whole int16 items, so a trailing odd byte is
  // dropped.
  while ((got = std::fread(buf, sizeof(std::int16_t), 4096, in)) > 0)
    for (std::size_t i = 0; i < got; ++i) out.push_back(static_cast<float>(buf[i]));
  std::fclose(in);
  return out;
}

double cpu_now() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  // For example, 2 s and 500000000 ns give 2.5.
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

}  // namespace echo_io
