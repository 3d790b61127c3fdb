// The echo canceller's survey: keltra_aec on one scene drawn from a seed,
// beside the Speex DSP echo canceller with its preprocessor.
//
//   aec_bench --rate HZ --far FILE --talker FILE --kind K --seed N
//             [--seconds S] [--talk-start S]
//
// FILE: raw 16-bit mono speech at HZ (espeak-ng through sox, made by
// scripts/aec_bench.sh). The scene, drawn from the seed:
//   far end   the far-end speech from a random point, looped, at -20 dBFS rms
//             with TPDF dither of one LSB
//   room      RT60 0.15 to 0.5 s: a direct path 0 to 3 ms in, then an
//             exponentially decaying noise tail of twice its energy, -60 dB
//             at RT60 (echo_bench's rooms); the canceller's tail is the room
//   bulk      a pure delay before the room (playback and capture buffers)
//   drift     the microphone's clock runs fast by the drift (ppm): the echo
//             is resampled onto its time line (windowed sinc in double)
//   near end  white noise at a level below the echo's mean power and, in
//             the scenes with a talker, the talker from --talk-start (12 s)
//             at the echo's mean power
//   mic       echo + near end, rounded to 16 bits
// Kinds (what is drawn, what is measured):
//   delay       bulk 0 to 500 ms, noise -40 dB, no talker: the delay's
//               error once 3 s of far-end speech has been heard and at the
//               end, final ERLE against the same room with no bulk delay
//   drift       bulk 0 to 100 ms, drift -100 to 100 ppm, noise -40 dB:
//               final ERLE against the same scene without drift
//   wide_drift  drift 100 to 1000 ppm either way: final ERLE, the loudest
//               window over the microphone (divergence)
//   quiet       bulk 0 to 500 ms, noise -60 dB, talker: echo-only frames at
//               the end against the microphone and against the linear
//               filter alone, the talker's level and segmental SNR
//   noisy       as quiet with noise -30 dB: also the output's level in
//               echo-only frames against the noise's (comfort noise)
// Every kind: CPU per second of audio of keltra_aec (with suppression) and
// of Speex's canceller with its preprocessor, same frame, its filter
// covering the bulk delay and the room (Speex has no delay search), and
// the room alone.
//
// Writes one header line and one row of tab-separated figures to stdout.
// ERLE is echo power over residual power, the residual being the output
// less the near end (both high-passed as the canceller's microphone is),
// over the last 10 s (less its last 0.1 s); frames are 20 ms.
#include "echo_io.h"
#include "echo_room.h"

#include <keltra/aec.h>
#include <keltra/conv.h>

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

namespace {

struct options {
  int rate = 16000;
  std::string far, talker, kind = "delay";
  unsigned seed = 1;
  double seconds = 30.0;
  double talk_start = 12.0;
};

[[noreturn]] void die(const std::string &what) {
  std::fprintf(stderr, "aec_bench: %s\n", what.c_str());
  std::exit(1);
}



std::vector<float> read_s16(const std::string &path) {
  std::vector<float> out = echo_io::read_s16(path);
  if (out.empty()) die("cannot read, or empty: " + path);
  return out;
}

using echo_io::cpu_now;
using echo_room::convolve;

double power(const std::vector<double> &v, std::size_t a, std::size_t b) {
  double s = 0.0;
  for (std::size_t i = a; i < b && i < v.size(); ++i) s += v[i] * v[i];
  return s / static_cast<double>(std::max<std::size_t>(b - a, 1));
}


// The canceller's microphone filter, in double: second-order Butterworth
// high-pass at 80 Hz (bilinear, pre-warped), so that the near end the
// output should hold is known.
std::vector<double> high_passed(const std::vector<double> &x, int rate) {
  const double k = std::tan(M_PI * 80.0 / rate), q = std::sqrt(2.0);
  const double n = 1.0 / (1.0 + q * k + k * k);
  const double b0 = n, b1 = -2.0 * n, b2 = n, a1 = 2.0 * (k * k - 1.0) * n, a2 = (1.0 - q * k + k * k) * n;
  std::vector<double> y(x.size());
  double s1 = 0.0, s2 = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double o = b0 * x[i] + s1;
    s1 = b1 * x[i] - a1 * o + s2;
    s2 = b2 * x[i] - a2 * o;
    y[i] = o;
  }
  return y;
}

// v read at positions t / ratio (windowed sinc, 32 taps each side).
std::vector<float> resample(const std::vector<float> &v, double ratio) {
  std::vector<float> out(v.size(), 0.0f);
  for (std::size_t t = 0; t < v.size(); ++t) {
    const double at = static_cast<double>(t) / ratio;
    const auto whole = static_cast<std::ptrdiff_t>(std::floor(at));
    const double frac = at - static_cast<double>(whole);
    double acc = 0.0;
    for (int k = -31; k <= 32; ++k) {
      const std::ptrdiff_t s = whole + k;
      if (s < 0 || s >= static_cast<std::ptrdiff_t>(v.size())) continue;
      const double u = static_cast<double>(k) - frac;
      const double sinc = std::fabs(u) < 1e-12 ? 1.0 : std::sin(M_PI * u) / (M_PI * u);
      acc += v[static_cast<std::size_t>(s)] * sinc * (0.5 + 0.5 * std::cos(M_PI * u / 33.0));
    }
    out[t] = static_cast<float>(acc);
  }
  return out;
}

struct scene {
  double rt60 = 0, bulk_ms = 0, direct_ms = 0, drift_ppm = 0, noise_db = -40;
  bool talker = false;
  std::size_t tail = 0;
  std::vector<float> far, mic;
  std::vector<double> echo, noise, talk;  // the mic's parts, on its time line
};

// The scene of the seed; `bulk_ms` and `drift_ppm` may be overridden (the
// same room without them).
scene make_scene(const options &o, double bulk_override, double drift_override) {
  std::mt19937 rng(o.seed * 7919u + static_cast<unsigned>(o.kind.size()) * 31u + static_cast<unsigned>(o.kind[0]));
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::normal_distribution<double> g(0.0, 1.0);
  scene s;
  s.rt60 = 0.15 + 0.35 * u(rng);
  s.direct_ms = 3.0 * u(rng);
  const double sign = u(rng) < 0.5 ? -1.0 : 1.0;
  if (o.kind == "delay" || o.kind == "quiet" || o.kind == "noisy") s.bulk_ms = 500.0 * u(rng);
  if (o.kind == "drift") {
    s.bulk_ms = 100.0 * u(rng);
    s.drift_ppm = sign * 100.0 * u(rng);
  }
  if (o.kind == "wide_drift") {
    s.bulk_ms = 100.0 * u(rng);
    s.drift_ppm = sign * (100.0 + 900.0 * u(rng));
  }
  s.noise_db = o.kind == "quiet" ? -60.0 : o.kind == "noisy" ? -30.0 : -40.0;
  s.talker = o.kind == "quiet" || o.kind == "noisy";
  const double start = u(rng);
  if (bulk_override >= 0.0) s.bulk_ms = bulk_override;
  if (!std::isnan(drift_override)) s.drift_ppm = drift_override;

  const auto samples = static_cast<std::size_t>(o.seconds * o.rate);
  const auto direct = static_cast<std::size_t>(s.direct_ms * 1e-3 * o.rate);
  s.tail = direct + static_cast<std::size_t>(s.rt60 * o.rate);
  const auto bulk = static_cast<std::size_t>(s.bulk_ms * 1e-3 * o.rate);
  // The room: bulk, direct path, tail of twice its energy.
  std::vector<float> h(bulk + s.tail, 0.0f);
  {
    std::vector<double> t(s.tail, 0.0);
    const double decay = std::log(1000.0) / (s.rt60 * o.rate);
    double e = 0.0;
    for (std::size_t k = direct + 1; k < s.tail; ++k) {
      t[k] = g(rng) * std::exp(-decay * static_cast<double>(k - direct));
      e += t[k] * t[k];
    }
    for (std::size_t k = direct + 1; k < s.tail; ++k) t[k] *= std::sqrt(2.0 / e);
    t[direct] = 1.0;
    for (std::size_t k = 0; k < s.tail; ++k) h[bulk + k] = static_cast<float>(t[k] / std::sqrt(3.0));
  }
  // Far end.
  const std::vector<float> speech = read_s16(o.far);
  double p = 0.0;
  for (float v : speech) p += static_cast<double>(v) * v;
  const double gain = 32768.0 * 0.1 / std::sqrt(p / static_cast<double>(speech.size()));
  const auto offset = static_cast<std::size_t>(start * static_cast<double>(speech.size()));
  std::uniform_real_distribution<double> dither(-0.5, 0.5);
  s.far.resize(samples);
  for (std::size_t i = 0; i < samples; ++i)
    s.far[i] = static_cast<float>(std::clamp(std::nearbyint(gain * speech[(offset + i) % speech.size()] + dither(rng) + dither(rng)), -32768.0, 32767.0));
  std::vector<float> echo = convolve(h, s.far);
  if (s.drift_ppm != 0.0) echo = resample(echo, 1.0 + 1e-6 * s.drift_ppm);
  s.echo.assign(echo.begin(), echo.end());
  const double echo_power = power(s.echo, 0, samples);
  // Near end.
  s.noise.resize(samples);
  const double sd = std::sqrt(echo_power * std::pow(10.0, s.noise_db / 10.0));
  for (double &v : s.noise) v = sd * g(rng);
  s.talk.assign(samples, 0.0);
  if (s.talker) {
    const std::vector<float> t = read_s16(o.talker);
    double tp = 0.0;
    for (float v : t) tp += static_cast<double>(v) * v;
    const double tg = std::sqrt(echo_power / (tp / static_cast<double>(t.size())));
    const auto at = static_cast<std::size_t>(o.talk_start * o.rate);
    for (std::size_t i = 0; i < t.size() && at + i < samples; ++i) s.talk[at + i] = tg * t[i];
  }
  s.mic.resize(samples);
  for (std::size_t i = 0; i < samples; ++i)
    s.mic[i] = static_cast<float>(std::clamp(std::nearbyint(s.echo[i] + s.noise[i] + s.talk[i]), -32768.0, 32767.0));
  return s;
}

struct aec_run {
  std::vector<double> out;  // on the mic's time line (the latency taken off)
  double delay_at_3s = NAN, delay_end = NAN, drift_end = NAN, erle_end = NAN, cpu = 0.0;
};

// keltra_aec over the scene in chunks of 160 samples (10 ms at 16 kHz, not
// a multiple of the block); the delay is read once 3 s of far-end speech
// (20 ms frames above -50 dBFS) have been heard.
aec_run run_keltra(const options &o, const scene &s, unsigned flags) {
  aec_run r;
  const std::size_t n = s.far.size();
  const auto max_delay = static_cast<sample_count>(0.5 * o.rate + 0.01 * o.rate);
  keltra_aec *a = keltra_aec_create(o.rate, static_cast<sample_count>(s.tail), max_delay, flags);
  if (a == nullptr) die("keltra_aec_create failed");
  const auto lag = static_cast<std::size_t>(keltra_aec_latency(a));
  std::vector<float> far(n + lag, 0.0f), mic(n + lag, 0.0f), out(n + lag);
  for (std::size_t i = 0; i < n; ++i) {
    far[i] = s.far[i] / 32768.0f;
    mic[i] = s.mic[i] / 32768.0f;
  }
  const std::size_t chunk = static_cast<std::size_t>(o.rate / 100), frame = static_cast<std::size_t>(o.rate / 50);
  double heard = 0.0;
  const double start = cpu_now();
  double excluded = 0.0;
  for (std::size_t t = 0; t < n + lag; t += chunk) {
    const std::size_t c = std::min(chunk, n + lag - t);
    keltra_aec_process(far.data() + t, mic.data() + t, out.data() + t, static_cast<sample_count>(c), a);
    const double t0 = cpu_now();
    if (std::isnan(r.delay_at_3s) && t + c <= n && (t + c) % frame == 0) {
      double fp = 0.0;
      for (std::size_t i = t + c - frame; i < t + c; ++i) fp += static_cast<double>(s.far[i]) * s.far[i];
      if (fp / static_cast<double>(frame) > std::pow(32768.0 * 0.00316, 2.0)) heard += 0.02;
      if (heard >= 3.0) r.delay_at_3s = keltra_aec_delay(a);
    }
    excluded += cpu_now() - t0;
  }
  r.cpu = (cpu_now() - start - excluded) / o.seconds;
  r.delay_end = keltra_aec_delay(a);
  r.drift_end = keltra_aec_drift(a);
  r.erle_end = keltra_aec_erle(a);
  keltra_aec_destroy(a);
  r.out.resize(n);
  for (std::size_t i = 0; i < n; ++i) r.out[i] = 32768.0 * out[i + lag];
  return r;
}

// Speex's canceller and preprocessor (denoise, residual echo suppression) in
// frames of the canceller's block, for the CPU comparison and its figures.
aec_run run_speex(const options &o, const scene &s, std::size_t taps) {
  aec_run r;
  const int frame = o.rate >= 32000 ? 1024 : 256;
  SpeexEchoState *st = speex_echo_state_init(frame, static_cast<int>(taps));
  SpeexPreprocessState *pp = speex_preprocess_state_init(frame, o.rate);
  int hz = o.rate;
  speex_echo_ctl(st, SPEEX_ECHO_SET_SAMPLING_RATE, &hz);
  speex_preprocess_ctl(pp, SPEEX_PREPROCESS_SET_ECHO_STATE, st);
  const std::size_t n = s.far.size();
  std::vector<spx_int16_t> rec(static_cast<std::size_t>(frame)), play(rec.size()), out(rec.size());
  r.out.assign(n, 0.0);
  const double start = cpu_now();
  for (std::size_t t = 0; t + static_cast<std::size_t>(frame) <= n; t += static_cast<std::size_t>(frame)) {
    for (std::size_t i = 0; i < rec.size(); ++i) {
      rec[i] = static_cast<spx_int16_t>(s.mic[t + i]);
      play[i] = static_cast<spx_int16_t>(s.far[t + i]);
    }
    speex_echo_cancellation(st, rec.data(), play.data(), out.data());
    speex_preprocess_run(pp, out.data());
    for (std::size_t i = 0; i < rec.size(); ++i) r.out[t + i] = out[i];
  }
  r.cpu = (cpu_now() - start) / o.seconds;
  speex_preprocess_state_destroy(pp);
  speex_echo_state_destroy(st);
  return r;
}

struct frames {
  std::size_t size;
  std::vector<bool> echo_only, talking, single_talk;
};

// 20 ms frames: echo only (echo above 1/100 of its mean power, no talker),
// talking (the talker above 1/100 of its mean power), single talk (no talker).
frames classify(const options &o, const scene &s) {
  frames f;
  f.size = static_cast<std::size_t>(o.rate / 50);
  const std::size_t count = s.far.size() / f.size;
  const double echo_mean = power(s.echo, 0, s.echo.size());
  double talk_mean = 0.0;
  std::size_t talk_n = 0;
  for (double v : s.talk)
    if (v != 0.0) {
      talk_mean += v * v;
      ++talk_n;
    }
  talk_mean /= static_cast<double>(std::max<std::size_t>(talk_n, 1));
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t a = k * f.size, b = a + f.size;
    const double pt = power(s.talk, a, b);
    const bool talk = pt > 0.01 * talk_mean && talk_n > 0;
    const bool any_talk = pt > 0.0;
    f.talking.push_back(talk);
    f.single_talk.push_back(!any_talk);
    f.echo_only.push_back(!any_talk && power(s.echo, a, b) > 0.01 * echo_mean);
  }
  return f;
}

}  // namespace

int main(int argc, char **argv) {
  options o;
  for (int a = 1; a < argc; ++a) {
    const std::string arg = argv[a];
    auto value = [&]() -> std::string {
      if (a + 1 >= argc) die("missing value of " + arg);
      return argv[++a];
    };
    if (arg == "--rate") o.rate = std::stoi(value());
    else if (arg == "--far") o.far = value();
    else if (arg == "--talker") o.talker = value();
    else if (arg == "--kind") o.kind = value();
    else if (arg == "--seed") o.seed = static_cast<unsigned>(std::stoul(value()));
    else if (arg == "--seconds") o.seconds = std::stod(value());
    else if (arg == "--talk-start") o.talk_start = std::stod(value());
    else die("unknown option " + arg);
  }
  const std::vector<std::string> kinds = {"delay", "drift", "wide_drift", "quiet", "noisy"};
  if (o.far.empty() || o.talker.empty() || std::find(kinds.begin(), kinds.end(), o.kind) == kinds.end())
    die("usage: aec_bench --rate HZ --far FILE --talker FILE --kind delay|drift|wide_drift|quiet|noisy --seed N");

  const scene s = make_scene(o, -1.0, NAN);
  const std::size_t n = s.far.size();
  std::vector<double> mic(s.mic.begin(), s.mic.end());
  std::vector<double> near(n);
  for (std::size_t i = 0; i < n; ++i) near[i] = s.noise[i] + s.talk[i];
  const std::vector<double> near_hp = high_passed(near, o.rate);
  const std::vector<double> talk_hp = high_passed(s.talk, o.rate);
  const std::vector<double> echo_hp = high_passed(s.echo, o.rate);
  const auto last = static_cast<std::size_t>((o.seconds - 10.0) * o.rate);
  // The streams end at n with the echo cut off; the cancellers' last blocks
  // see that cut, so figures stop 0.1 s before it.
  const std::size_t end = n - static_cast<std::size_t>(o.rate / 10);

  // Final ERLE: what is left of the (high-passed) echo over the last 10 s.
  auto erle = [&](const std::vector<double> &out, const std::vector<double> &echo, const std::vector<double> &nhp) {
    double e = 0.0, r = 0.0;
    for (std::size_t i = last; i < end; ++i) {
      e += echo[i] * echo[i];
      const double left = out[i] - nhp[i];
      r += left * left;
    }
    return 10.0 * std::log10(e / std::max(r, 1e-30));
  };
  const aec_run linear = run_keltra(o, s, 0);
  const aec_run suppressed = run_keltra(o, s, KELTRA_AEC_SUPPRESS);
  // Speex has no delay search: its filter covers the bulk delay and the
  // room, as a user of it must set it; for the CPU figure also the room alone.
  const auto bulk_taps = static_cast<std::size_t>(s.bulk_ms * 1e-3 * o.rate);
  const aec_run speex = run_speex(o, s, bulk_taps + s.tail + static_cast<std::size_t>(o.rate / 100));
  const aec_run speex_room = run_speex(o, s, s.tail);

  // The reference: the same room without bulk delay and drift.
  const scene ref = make_scene(o, 0.0, 0.0);
  std::vector<double> ref_near(n);
  for (std::size_t i = 0; i < n; ++i) ref_near[i] = ref.noise[i] + ref.talk[i];
  const aec_run ref_linear = run_keltra(o, ref, 0);
  const double erle_final = erle(linear.out, echo_hp, near_hp);
  const double erle_ref = erle(ref_linear.out, high_passed(ref.echo, o.rate), high_passed(ref_near, o.rate));

  const frames f = classify(o, s);
  if (std::getenv("KELTRA_AEC_BENCH_CURVES") != nullptr) {
    // Per 1 s: output over mic of the linear and suppressed runs, the
    // linear run's ERLE (to stderr, for looking at a scene).
    const auto w = static_cast<std::size_t>(o.rate);
    for (std::size_t a = 0; a + w <= n; a += w) {
      double e = 0.0, r = 0.0;
      for (std::size_t i = a; i < a + w; ++i) {
        e += echo_hp[i] * echo_hp[i];
        r += (linear.out[i] - near_hp[i]) * (linear.out[i] - near_hp[i]);
      }
      std::fprintf(stderr, "%3zu s  erle %6.2f  lin/mic %7.2f  sup/mic %7.2f  ref erle %6.2f\n", a / w,
                   10.0 * std::log10(e / r), 10.0 * std::log10(power(linear.out, a, a + w) / power(mic, a, a + w)),
                   10.0 * std::log10(power(suppressed.out, a, a + w) / power(mic, a, a + w)), 0.0);
    }
  }
  // Echo-only frames of the last 10 s: mic over output, linear over suppressed.
  double pm = 0.0, pl = 0.0, ps = 0.0, pn = 0.0, psx = 0.0;
  for (std::size_t k = last / f.size; k < end / f.size; ++k) {
    if (!f.echo_only[k]) continue;
    const std::size_t a = k * f.size, b = a + f.size;
    pm += power(mic, a, b);
    pl += power(linear.out, a, b);
    ps += power(suppressed.out, a, b);
    pn += power(s.noise, a, b);
    psx += power(speex.out, a, b);
  }
  // Double talk: the talker's level in the output and its segmental SNR
  // (frames where it talks; each frame's SNR held to -10 .. 35 dB).
  auto talk_figures = [&](const std::vector<double> &out, double &level, double &seg) {
    double po = 0.0, pt = 0.0, sum = 0.0;
    std::size_t count = 0;
    for (std::size_t k = 0; k < f.talking.size(); ++k) {
      if (!f.talking[k]) continue;
      const std::size_t a = k * f.size, b = a + f.size;
      double sig = 0.0, err = 0.0;
      for (std::size_t i = a; i < b; ++i) {
        sig += near_hp[i] * near_hp[i];
        err += (out[i] - near_hp[i]) * (out[i] - near_hp[i]);
        po += out[i] * out[i];
        pt += near_hp[i] * near_hp[i];
      }
      sum += std::clamp(10.0 * std::log10(sig / std::max(err, 1e-30)), -10.0, 35.0);
      ++count;
    }
    level = count ? 10.0 * std::log10(po / pt) : NAN;
    seg = count ? sum / static_cast<double>(count) : NAN;
  };
  double lvl_lin, seg_lin, lvl_sup, seg_sup, lvl_spx, seg_spx;
  talk_figures(linear.out, lvl_lin, seg_lin);
  talk_figures(suppressed.out, lvl_sup, seg_sup);
  talk_figures(speex.out, lvl_spx, seg_spx);
  // Divergence: the loudest single-talk 0.5 s window of the output over the mic's.
  auto loudest = [&](const std::vector<double> &out) {
    double worst = -INFINITY;
    const std::size_t w = static_cast<std::size_t>(o.rate / 2), per = w / f.size;
    for (std::size_t k = 0; (k + per) * f.size <= end; k += per) {
      bool single = true;
      for (std::size_t j = k; j < k + per; ++j) single = single && f.single_talk[j];
      const double pmic = power(mic, k * f.size, k * f.size + w);
      if (!single || pmic < 1e-3 * power(mic, 0, n)) continue;
      worst = std::max(worst, 10.0 * std::log10(power(out, k * f.size, k * f.size + w) / pmic));
    }
    return worst;
  };
  const double true_delay_ms = s.bulk_ms + s.direct_ms;
  // With drift the delay grows by drift 1e-6 of the time passed.
  const double end_delay_ms = true_delay_ms + s.drift_ppm * 1e-6 * o.seconds * 1e3;
  auto delay_error = [&](double d) { return std::fabs(d / o.rate * 1e3 - true_delay_ms); };
  auto end_delay_error = [&](double d) { return std::fabs(d / o.rate * 1e3 - end_delay_ms); };
  auto db = [](double a, double b) { return 10.0 * std::log10(a / std::max(b, 1e-30)); };

  std::printf("kind\tseed\trate\trt60_s\tbulk_ms\tonset_ms\tdrift_ppm\tnoise_db\t"
              "delay_err_3s_ms\tdelay_err_end_ms\tdrift_est_ppm\terle_db\terle_ref_db\terle_reported_db\t"
              "echo_only_below_mic_db\tbelow_linear_db\tspeex_echo_only_below_mic_db\t"
              "out_over_noise_db\ttalk_level_db\ttalk_segsnr_db\tlinear_talk_level_db\tlinear_talk_segsnr_db\t"
              "speex_talk_level_db\tspeex_talk_segsnr_db\tloudest_over_mic_db\tsuppressed_loudest_over_mic_db\t"
              "cpu_keltra\tcpu_speex\tcpu_speex_room\n");
  std::printf("%s\t%u\t%d\t%.3f\t%.2f\t%.2f\t%.1f\t%.0f\t%.3f\t%.3f\t%.2f\t%.2f\t%.2f\t%.2f\t%.2f\t%.2f\t%.2f\t%.2f\t"
              "%.2f\t%.2f\t%.2f\t%.2f\t%.2f\t%.2f\t%.2f\t%.2f\t%.5f\t%.5f\t%.5f\n",
              o.kind.c_str(), o.seed, o.rate, s.rt60, s.bulk_ms, true_delay_ms, s.drift_ppm, s.noise_db,
              delay_error(linear.delay_at_3s), end_delay_error(linear.delay_end), linear.drift_end, erle_final,
              erle_ref, linear.erle_end, db(pm, ps), db(pl, ps), db(pm, psx), db(ps, pn), lvl_sup, seg_sup,
              lvl_lin, seg_lin, lvl_spx, seg_spx, loudest(linear.out), loudest(suppressed.out),
              suppressed.cpu, speex.cpu, speex_room.cpu);
  return 0;
}
