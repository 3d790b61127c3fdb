// How the frequency-domain adaptive filter learns the adaptive workload, at
// several block sizes, beside the programs' sample LMS: the mean squared
// error of d - y over the windows its goals name, and learning curves.
//
//   fdaf_learning [--step S] [--no-reference] [--curves FILE] BLOCK...
//
// Prints one table row per filter. --curves writes the mean squared error
// over consecutive windows of 1000 iterations, tab-separated: a header line
// naming the columns, then per window its first iteration and one column
// per filter (sample LMS first, unless --no-reference). Exit status 1 if an
// engine cannot be made or the curves cannot be written, 2 for bad usage.
#include "adaptive_signals.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kTaps = 100000;
constexpr int kLoop = 300000;
constexpr int kCurveWindow = 1000;

double mse(const adaptive_signals &s, const std::vector<float> &y, int first, int end) {
  double sum = 0.0;
  for (int i = first; i < end; ++i) {
    const double e = static_cast<double>(s.desired[i]) - static_cast<double>(y[i]);
    sum += e * e;
  }
  return sum / (end - first);
}

struct row {
  std::string name;
  std::vector<float> y;
};

void print_table(const adaptive_signals &s, const std::vector<row> &rows) {
  std::printf("%-32s %14s %14s %14s %10s\n", "mean squared error of d - y", "27000..33000",
              "last 30000", "60000..90000", "vs last");
  std::printf("%-32s %14s %14s %14s %10s\n", "goal", "<= 0.095", "0.080..0.086", "", "<= 4%");
  for (const row &r : rows) {
    const double early = mse(s, r.y, 27000, 33000);
    const double last = mse(s, r.y, kLoop - 30000, kLoop);
    const double middle = mse(s, r.y, 60000, 90000);
    std::printf("%-32s %14.4f %14.4f %14.4f %9.1f%%\n", r.name.c_str(), early, last, middle,
                100.0 * (middle / last - 1.0));
  }
}

bool write_curves(const char *path, const adaptive_signals &s, const std::vector<row> &rows) {
  std::FILE *out = std::fopen(path, "w");
  if (out == nullptr) return false;
  std::fprintf(out, "first_iteration");
  for (const row &r : rows) std::fprintf(out, "\t%s", r.name.c_str());
  std::fprintf(out, "\n");
  for (int first = 0; first + kCurveWindow <= kLoop; first += kCurveWindow) {
    std::fprintf(out, "%d", first);
    for (const row &r : rows) std::fprintf(out, "\t%.6g", mse(s, r.y, first, first + kCurveWindow));
    std::fprintf(out, "\n");
  }
  return std::fclose(out) == 0;
}

}  // namespace

int main(int argc, char **argv) {
  float step = 0.05f;
  bool reference = true;
  const char *curves = nullptr;
  std::vector<int> blocks;
  for (int a = 1; a < argc; ++a) {
    if (std::strcmp(argv[a], "--step") == 0 && a + 1 < argc) {
      step = std::strtof(argv[++a], nullptr);
    } else if (std::strcmp(argv[a], "--no-reference") == 0) {
      reference = false;
    } else if (std::strcmp(argv[a], "--curves") == 0 && a + 1 < argc) {
      curves = argv[++a];
    } else if (std::atoi(argv[a]) > 0) {
      blocks.push_back(std::atoi(argv[a]));
    } else {
      std::fprintf(stderr, "usage: fdaf_learning [--step S] [--no-reference] [--curves FILE] BLOCK...\n");
      return 2;
    }
  }

  const adaptive_signals s = make_adaptive_signals(kLoop);
  std::vector<row> rows;
  if (reference) rows.push_back({"sample LMS (keltra_fir+lms)", run_sample_lms(s, kTaps)});
  for (const int block : blocks) {
    row r{"keltra_fdaf, block " + std::to_string(block), run_fdaf(s, kTaps, block, step)};
    if (r.y.empty()) {
      std::fprintf(stderr, "fdaf_learning: cannot create an engine with block %d, step %g\n", block,
                   static_cast<double>(step));
      return 1;
    }
    rows.push_back(std::move(r));
  }
  print_table(s, rows);
  if (curves != nullptr && !write_curves(curves, s, rows)) {
    std::fprintf(stderr, "fdaf_learning: cannot write %s\n", curves);
    return 1;
  }
  return 0;
}
