/*
 * Accumulates, per channel, the energy of MIC and of OUT in consecutive windows of a tenth of a
 * second. add may be fed blocks of any size and splits them at window edges. report then sums
 * those windows into ERLE figures and finds the first qualifying window. The window length and the
 * frame count of the open window are shared by all channels, so every call gets the same count for
 * every channel.
 */
#include "echo_stats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

namespace keltra_tool {

namespace {

// Windows of a tenth of a second.
constexpr double window_seconds = 0.1;
// A window counts towards convergence when its MIC energy is at least this
// share of the mean window's.
constexpr double active_share = 0.01;
// Convergence: within this many dB of the last quarter's ERLE.
constexpr double within_db = 3.0;

// Gives the ratio of the energy sums in decibels, e.g. mic 100 and out 1 give 10·log10(100) =
// "20.0 dB". Silent MIC is tested first, so zero over zero reports "n/a" rather than "inf".
std::string decibels(double mic, double out) {
  if (!(mic > 0.0)) return "n/a (MIC is silent)";
  if (!(out > 0.0)) return "inf dB";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f dB", 10.0 * std::log10(mic / out));
  return text;
}

}  // namespace

EchoStats::EchoStats(int channels, int rate)
    : window_(std::max(1LL, std::llround(window_seconds * rate))),
      rate_(rate),
      channels_(static_cast<size_t>(channels)) {}

void EchoStats::add(const Planes &mic, const Planes &out, long long count) {
  long long at = 0;
  while (at < count) {
    // filled_ is 0 only before the first frame arrives, and equals window_ once the open window is
    // full; either way, a fresh zeroed window is opened on every channel.
    if (filled_ == 0 || filled_ == window_) {
      for (Channel &c : channels_) {
        c.mic.push_back(0.0);
        c.out.push_back(0.0);
      }
      filled_ = 0;
    }
    // The stretch stops at the window's end. For example, with 4800-frame windows, 4000 already
    // filled and 2048 new frames, 800 frames close this window and the remaining 1248 open the
    // next.
    const long long n = std::min(count - at, window_ - filled_);
    for (size_t c = 0; c < channels_.size(); ++c) {
      double m = 0.0;
      double o = 0.0;
      for (long long i = at; i < at + n; ++i) {
        m += static_cast<double>(mic[c][i]) * mic[c][i];
        o += static_cast<double>(out[c][i]) * out[c][i];
      }
      channels_[c].mic.back() += m;
      channels_[c].out.back() += o;
    }
    filled_ += n;
    at += n;
  }
}

std::vector<std::string> EchoStats::report() const {
  std::vector<std::string> lines;
  for (size_t c = 0; c < channels_.size(); ++c) {
    const std::vector<double> &mic = channels_[c].mic;
    const std::vector<double> &out = channels_[c].out;
    const size_t windows = mic.size();
    // This is the ceiling of W/4, e.g. 10 windows give 3. With no windows it is 0, mic_last is 0,
    // and the convergence search is skipped.
    const size_t quarter = (windows + 3) / 4;
    const double mic_total = std::accumulate(mic.begin(), mic.end(), 0.0);
    const double out_total = std::accumulate(out.begin(), out.end(), 0.0);
    const double mic_last = std::accumulate(mic.end() - quarter, mic.end(), 0.0);
    const double out_last = std::accumulate(out.end() - quarter, out.end(), 0.0);
    std::string line = "channel " + std::to_string(c + 1) + ": ERLE " +
                       decibels(mic_total, out_total) + " over the whole file, " +
                       decibels(mic_last, out_last) + " over its last quarter";
    if (mic_last > 0.0) {
      // mic[w] / out[w] >= 10^(-within / 10) mic_last / out_last, written
      // without dividing by a silent window.
      const double share = std::pow(10.0, -within_db / 10.0);
      // The floor is 1% of the mean window energy. Quieter windows, such as far-end pauses, cannot
      // count as converged.
      const double floor = active_share * mic_total / static_cast<double>(windows);
      auto reached = [&](size_t w) {
        // The cross-multiplied form of the ratio test keeps a window whose OUT energy is zero from
        // causing a division by zero.
        return mic[w] > 0.0 && mic[w] >= floor && mic[w] * out_last >= share * mic_last * out[w];
      };
      size_t w = 0;
      while (w < windows && !reached(w)) ++w;
      char text[64];
      if (w < windows) {
        std::snprintf(text, sizeof text, "; within %.0f dB of that after %.1f s", within_db,
                      static_cast<double>(w) * static_cast<double>(window_) / rate_);
      } else {
        std::snprintf(text, sizeof text, "; never within %.0f dB of that", within_db);
      }
      line += text;
    }
    lines.push_back(line);
  }
  return lines;
}

}  // namespace keltra_tool
