// The echo bench's rooms (echo_room.h).
#include "echo_room.h"

#include <keltra/conv.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace echo_room {

namespace {

constexpr double kSound = 343.0;  // speed of sound, m/s
// Octave bands from 125 Hz to 8 kHz; the edges between them at the
// geometric means of the centres.
constexpr int kBands = 7;
constexpr double kCentres[kBands] = {125.0, 250.0, 500.0, 1000.0, 2000.0, 4000.0, 8000.0};
constexpr int kReference = 3;  // the band rt60 is given for (1 kHz)
// Air's intensity absorption per metre at 20 degrees and 50% humidity, per band.
constexpr double kAir[kBands] = {0.0001, 0.0003, 0.0006, 0.001, 0.002, 0.004, 0.012};

void unit_energy(std::vector<float> &h) {
  double e = 0.0;
  for (float v : h) e += static_cast<double>(v) * v;
  const double g = e > 0.0 ? 1.0 / std::sqrt(e) : 0.0;
  for (float &v : h) v = static_cast<float>(v * g);
}

// A linear-phase low-pass of `taps` (odd) taps cutting at fc: a Blackman-windowed sinc.
std::vector<double> low_pass(double fc, int rate, int taps) {
  std::vector<double> h(static_cast<std::size_t>(taps));
  const int mid = taps / 2;
  const double w = 2.0 * fc / rate;
  for (int k = 0; k < taps; ++k) {
    const double t = k - mid;
    const double sinc = t == 0 ? w : std::sin(M_PI * w * t) / (M_PI * t);
    const double a = 2.0 * M_PI * k / (taps - 1);
    h[static_cast<std::size_t>(k)] = sinc * (0.42 - 0.5 * std::cos(a) + 0.08 * std::cos(2.0 * a));
  }
  return h;
}

double uniform(std::mt19937 &rng, double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); }

}  // namespace

std::vector<float> convolve(const std::vector<float> &h, const std::vector<float> &x) {
  keltra_conv *c = keltra_conv_create(h.data(), static_cast<sample_count>(h.size()), 1024);
  if (c == nullptr) {
    std::fprintf(stderr, "echo bench: keltra_conv_create failed\n");
    std::exit(1);
  }
  std::vector<float> y(x.size());
  keltra_conv_process(x.data(), y.data(), static_cast<sample_count>(x.size()), c);
  keltra_conv_destroy(c);
  return y;
}

std::vector<float> exponential(std::size_t taps, std::size_t delay, int reflections, double rt60, int rate,
                               std::mt19937 &rng) {
  std::normal_distribution<double> g(0.0, 1.0);
  std::vector<double> h(taps, 0.0);
  const double decay = std::log(1000.0) / (rt60 * rate);  // amplitude: -60 dB at rt60
  double tail = 0.0;
  for (std::size_t k = delay + 1; k < taps; ++k) {
    h[k] = g(rng) * std::exp(-decay * static_cast<double>(k - delay));
    tail += h[k] * h[k];
  }
  const double scale = std::sqrt(2.0 / tail);
  std::vector<float> out(taps);
  for (std::size_t k = 0; k < taps; ++k) out[k] = static_cast<float>(h[k] * scale);
  out[delay] = 1.0f;
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (int r = 0; r < reflections; ++r) {
    const auto at = delay + 1 + static_cast<std::size_t>(u(rng) * 0.03 * rate);
    if (at < taps) out[at] += static_cast<float>((u(rng) < 0.5 ? -1.0 : 1.0) * (0.2 + 0.5 * u(rng)));
  }
  unit_energy(out);
  return out;
}

std::vector<float> shoebox(std::size_t taps, std::size_t bulk, double rt60, int rate, unsigned room,
                           unsigned placement, shoebox_room *drawn) {
  // The room: proportions, then the size whose Eyring time at the drawn mean
  // absorption is rt60 (at most 25 m long; the absorption follows the size).
  std::mt19937 rr(room);
  const double aspect[3] = {1.0, uniform(rr, 0.6, 1.0), uniform(rr, 0.3, 0.55)};
  const double mean_alpha = std::exp(uniform(rr, std::log(0.06), std::log(0.35)));
  const double vs_aspect = aspect[0] * aspect[1] * aspect[2] /
                           (2.0 * (aspect[0] * aspect[1] + aspect[0] * aspect[2] + aspect[1] * aspect[2]));
  const double scale = std::clamp(rt60 * -std::log(1.0 - mean_alpha) / 0.161 / vs_aspect, 2.3 / aspect[2], 25.0);
  double size[3];
  for (int a = 0; a < 3; ++a) size[a] = scale * aspect[a];
  const double volume = size[0] * size[1] * size[2];
  const double surface = 2.0 * (size[0] * size[1] + size[0] * size[2] + size[1] * size[2]);
  const double alpha = 1.0 - std::exp(-0.161 * volume / (surface * rt60));
  // Walls (x = 0, x = X, y = 0, ...) of different materials, absorbing more
  // at high frequencies; pressure reflection sqrt(1 - alpha) per band.
  double wall[6];
  double mean = 0.0;
  for (double &w : wall) mean += (w = uniform(rr, 0.5, 1.5)) / 6.0;
  const double tilt = uniform(rr, 0.1, 0.8);
  double beta[6][kBands], band_rt60[kBands];
  const double areas[3] = {size[1] * size[2], size[0] * size[2], size[0] * size[1]};  // walls across x, y, z
  for (int b = 0; b < kBands; ++b) {
    double absorbed = 0.0;  // Eyring's -S ln(1 - mean alpha), and air's 4 m V
    for (int w = 0; w < 6; ++w) {
      const double a = std::clamp(alpha * wall[w] / mean * std::exp(tilt * (b - kReference) / 3.0), 0.01, 0.95);
      beta[w][b] = std::sqrt(1.0 - a);
      absorbed += areas[w / 2] * a;
    }
    band_rt60[b] = 0.161 * volume / (-surface * std::log(1.0 - absorbed / surface) + 4.0 * kAir[b] * volume);
  }

  // Positions: the microphone 0.5 m from the walls, the loudspeaker 0.15 to
  // 2.5 m from it and 0.3 m from the walls.
  std::mt19937 pr(placement);
  double mic[3], speaker[3];
  for (int tries = 0;; ++tries) {
    for (int a = 0; a < 3; ++a) mic[a] = uniform(pr, 0.5, size[a] - 0.5);
    const double dist = uniform(pr, 0.15, tries < 100 ? 2.5 : 0.3);
    std::normal_distribution<double> g(0.0, 1.0);
    double dir[3] = {g(pr), g(pr), g(pr)};
    const double norm = std::sqrt(dir[0] * dir[0] + dir[1] * dir[1] + dir[2] * dir[2]);
    bool inside = true;
    for (int a = 0; a < 3; ++a) {
      speaker[a] = mic[a] + dist * dir[a] / norm;
      inside = inside && speaker[a] >= 0.3 && speaker[a] <= size[a] - 0.3;
    }
    if (inside) break;
  }
  if (drawn != nullptr)
    for (int a = 0; a < 3; ++a) {
      drawn->size[a] = size[a];
      drawn->speaker[a] = speaker[a];
      drawn->mic[a] = mic[a];
    }

  // Images, per band: sample-exact delays with a windowed-sinc fractional
  // delay for the first 30 ms after the direct path.
  const std::size_t length = taps > bulk ? taps - bulk : 1;
  const double reach = static_cast<double>(length) / rate * kSound;  // the farthest image that counts
  std::vector<std::array<double, kBands>> bands(length + 16, std::array<double, kBands>{});
  double direct = 0.0;
  for (int a = 0; a < 3; ++a) direct += (speaker[a] - mic[a]) * (speaker[a] - mic[a]);
  const double early = std::sqrt(direct) / kSound * rate + 0.03 * rate;
  // Per axis and image index: the offset from the microphone and the
  // reflections' gain per band (Allen and Berkley: |m - q| at one wall, |m| at the other).
  struct axis_image {
    double offset;
    std::array<double, kBands> gain;
  };
  std::vector<axis_image> axes[3];
  for (int a = 0; a < 3; ++a) {
    const int most = static_cast<int>(std::ceil(reach / (2.0 * size[a]))) + 1;
    for (int q = 0; q < 2; ++q)
      for (int m = -most; m <= most; ++m) {
        axis_image im;
        im.offset = (1 - 2 * q) * speaker[a] + 2.0 * m * size[a] - mic[a];
        if (std::fabs(im.offset) > reach) continue;
        for (int b = 0; b < kBands; ++b)
          im.gain[b] = std::pow(beta[2 * a][b], std::abs(m - q)) * std::pow(beta[2 * a + 1][b], std::abs(m));
        axes[a].push_back(im);
      }
  }
  const double reach2 = reach * reach;
  for (const axis_image &ix : axes[0])
    for (const axis_image &iy : axes[1]) {
      const double xy = ix.offset * ix.offset + iy.offset * iy.offset;
      if (xy > reach2) continue;
      std::array<double, kBands> gxy;
      for (int b = 0; b < kBands; ++b) gxy[b] = ix.gain[b] * iy.gain[b];
      for (const axis_image &iz : axes[2]) {
        const double d2 = xy + iz.offset * iz.offset;
        if (d2 > reach2) continue;
        const double d = std::sqrt(d2);
        const double t = d / kSound * rate;
        if (t >= static_cast<double>(length)) continue;
        std::array<double, kBands> g;
        for (int b = 0; b < kBands; ++b) g[b] = gxy[b] * iz.gain[b] * std::exp(-0.5 * kAir[b] * d) / d;
        if (t < early) {
          const auto base = static_cast<long>(std::floor(t));
          for (long k = base - 7; k <= base + 8; ++k) {
            if (k < 0 || k >= static_cast<long>(length)) continue;
            const double x = t - static_cast<double>(k);
            const double w = (x == 0.0 ? 1.0 : std::sin(M_PI * x) / (M_PI * x)) * 0.5 * (1.0 + std::cos(M_PI * x / 8.0));
            for (int b = 0; b < kBands; ++b) bands[static_cast<std::size_t>(k)][b] += w * g[b];
          }
        } else {
          const auto k = static_cast<std::size_t>(std::lround(t));
          for (int b = 0; b < kBands; ++b) bands[k][b] += g[b];
        }
      }
    }

  // The bands through complementary linear-phase filters (low-passes at the
  // edges and their differences; together a pure delay), summed.
  const int width = 2 * static_cast<int>(5.5 * rate / 120.0 / 2.0) + 1;  // transition about 120 Hz
  const int lead = width / 2;
  std::vector<std::vector<double>> edges;
  for (int b = 0; b + 1 < kBands; ++b) edges.push_back(low_pass(std::sqrt(kCentres[b] * kCentres[b + 1]), rate, width));
  std::vector<double> sum(length, 0.0);
  std::vector<float> in(length + static_cast<std::size_t>(width)), filter(static_cast<std::size_t>(width));
  for (int b = 0; b < kBands; ++b) {
    for (int k = 0; k < width; ++k) {
      const auto kk = static_cast<std::size_t>(k);
      const double hi = b + 1 < kBands ? edges[static_cast<std::size_t>(b)][kk] : (k == lead ? 1.0 : 0.0);
      const double lo = b > 0 ? edges[static_cast<std::size_t>(b - 1)][kk] : 0.0;
      filter[kk] = static_cast<float>(hi - lo);
    }
    std::fill(in.begin(), in.end(), 0.0f);
    for (std::size_t k = 0; k < length; ++k) in[k] = static_cast<float>(bands[k][b]);
    std::vector<float> out = convolve(filter, in);
    out.erase(out.begin(), out.begin() + lead);
    out.resize(length);
    // A shoebox's sound field is not diffuse: it decays slower than Eyring's
    // time, along the axes of the least absorbing walls. Each band gets the
    // extra damping (like more air absorption) that brings its decay to
    // Eyring's time at the band's mean absorption; the decay is not quite
    // exponential, hence a few rounds.
    for (int round = 0; round < 4; ++round) {
      const double measured = reverberation_time(out, rate);
      if (!(measured > 1.02 * band_rt60[b])) break;
      const double extra = 3.0 * std::log(10.0) * (1.0 / band_rt60[b] - 1.0 / measured) / rate;  // per sample
      for (std::size_t k = 0; k < length; ++k) out[k] = static_cast<float>(out[k] * std::exp(-extra * static_cast<double>(k)));
    }
    if (b == kReference && drawn != nullptr) drawn->rt60_1k = reverberation_time(out, rate);
    for (std::size_t k = 0; k < length; ++k) sum[k] += out[k];
  }
  std::vector<float> h(taps, 0.0f);
  for (std::size_t k = 0; k < length && bulk + k < taps; ++k) h[bulk + k] = static_cast<float>(sum[k]);
  unit_energy(h);
  return h;
}

double reverberation_time(const std::vector<float> &h, int rate) {
  // From 50 ms after the strongest tap, so that the direct sound's share does not set the slope.
  std::size_t peak = 0;
  for (std::size_t k = 0; k < h.size(); ++k)
    if (std::fabs(h[k]) > std::fabs(h[peak])) peak = k;
  const std::size_t from = peak + static_cast<std::size_t>(0.05 * rate);
  if (from >= h.size()) return NAN;
  std::vector<double> tail(h.size() + 1, 0.0);
  for (std::size_t k = h.size(); k-- > from;) tail[k] = tail[k + 1] + static_cast<double>(h[k]) * h[k];
  if (!(tail[from] > 0.0)) return NAN;
  std::size_t t5 = 0, t25 = 0;
  for (std::size_t k = from; k < h.size(); ++k) {
    const double level = 10.0 * std::log10(std::max(tail[k], 1e-300) / tail[from]);
    if (t5 == 0 && level <= -5.0) t5 = k;
    if (level <= -25.0) {
      t25 = k;
      break;
    }
  }
  return t25 > t5 && t5 > 0 ? 3.0 * static_cast<double>(t25 - t5) / rate : NAN;
}

}  // namespace echo_room
