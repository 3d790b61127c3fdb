// Echo cancellation with long rooms: keltra_fdaf, keltra_elms (NLMS) and the
// Speex DSP echo canceller on one synthetic scene.
//
//   echo_bench --rate HZ --far FILE --talker FILE --rt60 S --out PREFIX
//              [--seconds S] [--change S] [--talk-start S] [--talk-seconds S]
//              [--block N] [--seed N] [--delays MS,MS] [--reflections N]
//              [--talker-db DB] [--noise-db DB] CANCELLER...
//
// FILE: raw 16-bit mono speech at HZ (espeak-ng through sox). The scene:
//   far end   the far-end speech scaled to -20 dBFS rms, looped to --seconds,
//             with TPDF dither of one LSB (pauses are at dither level)
//   room      a direct path after a delay (--delays: before and after the
//             change, default 2,4 ms), --reflections discrete early
//             reflections (default 0: random delays up to 30 ms after the
//             direct path, gains 0.2 to 0.7 of it, random signs), then
//             exponentially decaying noise with the given RT60; the filter
//             is as long as the room (RT60 * HZ taps: the tail has decayed
//             by 60 dB there)
//   change    at --change s the room is replaced by another (new delay, new
//             reflections, new tail, same RT60)
//   near end  white noise --noise-db (default -30) relative to the mean
//             echo power, and, in the runs "with talker", the talker's
//             speech from --talk-start for --talk-seconds at --talker-db
//             (default 0) relative to the mean echo power
//   mic       echo + near end, rounded to 16 bits
// Every canceller runs the scene with and without the talker.
//
// CANCELLER: fdaf[:step=S][:block=N]   keltra_fdaf (step: 0.5, the echo default)
//            elms:step=S[:threads=N]   keltra_elms, normalised
//            speex[:frame=N]           speex_echo_cancellation, same length
// Block and frame default to --block (256 at 16 kHz, 1024 at 48 kHz).
//
// Writes PREFIX.summary.tsv (one row per canceller and run: final ERLE over
// the 10 s before the change, times to 10 and 20 dB, time back to 10 dB after
// the change, ERLE during the talk and over the 2 s from 1 s after it (windows with echo), misalignment
// before the change, CPU seconds per second of audio, lowest window ERLE
// after the first 5 s, non-finite outputs) and PREFIX.curves.tsv (ERLE per
// 0.5 s window, NaN where the echo is 20 dB below its mean power). ERLE is
// echo power over residual-echo power, the residual being the output minus
// the near-end signal, i.e. what is left of the echo.
#include <keltra/conv.h>
#include <keltra/elms.h>
#include <keltra/fdaf.h>

#include <speex/speex_echo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

namespace {

struct options {
  int rate = 16000;
  std::string far, talker, out;
  double rt60 = 0.3;
  double seconds = 45.0;
  double change = 35.0;
  double talk_start = 15.0;
  double talk_seconds = 5.0;
  int block = 0;
  unsigned seed = 1;
  double delays_ms[2] = {2.0, 4.0};
  int reflections = 0;
  double talker_db = 0.0;   // the talker's power over the echo's
  double noise_db = -30.0;  // the near-end noise's power over the echo's
  std::vector<std::string> cancellers;
};

[[noreturn]] void die(const char *what, const std::string &detail = "") {
  std::fprintf(stderr, "echo_bench: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
  std::exit(1);
}

std::vector<float> read_s16(const std::string &path) {
  std::FILE *in = std::fopen(path.c_str(), "rb");
  if (in == nullptr) die("cannot read", path);
  std::vector<float> out;
  int16_t buf[4096];
  std::size_t got;
  while ((got = std::fread(buf, sizeof(int16_t), 4096, in)) > 0)
    for (std::size_t i = 0; i < got; ++i) out.push_back(static_cast<float>(buf[i]));
  std::fclose(in);
  if (out.empty()) die("empty audio", path);
  return out;
}

double power(const std::vector<float> &v, std::size_t a, std::size_t b) {
  double s = 0.0;
  for (std::size_t i = a; i < b; ++i) s += static_cast<double>(v[i]) * v[i];
  return s / static_cast<double>(std::max<std::size_t>(b - a, 1));
}

// Rounds to 16 bits with saturation.
float to_s16(double v) { return static_cast<float>(std::clamp(std::nearbyint(v), -32768.0, 32767.0)); }

// Direct path of gain 1 after `delay` samples and a decaying noise tail
// whose energy is twice the direct path's, 60 dB down after `taps`, plus
// `reflections` early reflections within 30 ms of the direct path; the whole
// path scaled to unit energy.
std::vector<float> make_room(std::size_t taps, std::size_t delay, int reflections, double rt60,
                             int rate, std::mt19937 &rng) {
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
  double e = 0.0;
  for (float v : out) e += static_cast<double>(v) * v;
  for (float &v : out) v = static_cast<float>(v / std::sqrt(e));
  return out;
}

std::vector<float> convolve(const std::vector<float> &h, const std::vector<float> &x) {
  keltra_conv *c = keltra_conv_create(h.data(), static_cast<sample_count>(h.size()), 1024);
  if (c == nullptr) die("keltra_conv_create failed");
  std::vector<float> y(x.size());
  keltra_conv_process(x.data(), y.data(), static_cast<sample_count>(x.size()), c);
  keltra_conv_destroy(c);
  return y;
}

struct scene {
  std::vector<float> far;      // int16 scale
  std::vector<float> echo;     // what the room makes of it
  std::vector<float> near[2];  // near end without / with the talker
  std::vector<float> mic[2];
  std::vector<float> room[2];  // before and after the change
  std::size_t taps = 0, change = 0, talk_begin = 0, talk_end = 0;
};

scene make_scene(const options &o) {
  scene s;
  std::mt19937 rng(o.seed);
  const auto samples = static_cast<std::size_t>(o.seconds * o.rate);
  s.change = static_cast<std::size_t>(o.change * o.rate);
  s.talk_begin = static_cast<std::size_t>(o.talk_start * o.rate);
  s.talk_end = s.talk_begin + static_cast<std::size_t>(o.talk_seconds * o.rate);
  s.taps = static_cast<std::size_t>(o.rt60 * o.rate);

  // Far end: looped speech at -20 dBFS rms, TPDF dither of one LSB.
  const std::vector<float> speech = read_s16(o.far);
  const double gain = 3276.8 / std::sqrt(power(speech, 0, speech.size()));
  std::uniform_real_distribution<double> u(-0.5, 0.5);
  s.far.resize(samples);
  for (std::size_t i = 0; i < samples; ++i)
    s.far[i] = to_s16(gain * speech[i % speech.size()] + u(rng) + u(rng));

  // Rooms: the direct path after the first delay, the second room after the
  // second.
  for (int k = 0; k < 2; ++k)
    s.room[k] = make_room(s.taps, static_cast<std::size_t>(o.delays_ms[k] * 1e-3 * o.rate),
                          o.reflections, o.rt60, o.rate, rng);
  const std::vector<float> e0 = convolve(s.room[0], s.far);
  const std::vector<float> e1 = convolve(s.room[1], s.far);
  s.echo.resize(samples);
  for (std::size_t i = 0; i < samples; ++i) s.echo[i] = i < s.change ? e0[i] : e1[i];
  const double echo_power = power(s.echo, 0, samples);

  // Near end: noise and the talker at their levels relative to the echo.
  std::normal_distribution<double> g(0.0, std::sqrt(echo_power * std::pow(10.0, o.noise_db / 10.0)));
  std::vector<float> talker = read_s16(o.talker);
  const std::size_t talk = s.talk_end - s.talk_begin;
  talker.resize(std::max(talker.size(), talk), 0.0f);
  const double talk_gain =
      std::sqrt(echo_power * std::pow(10.0, o.talker_db / 10.0) / power(talker, 0, talk));
  for (int k = 0; k < 2; ++k) {
    s.near[k].resize(samples);
    s.mic[k].resize(samples);
  }
  for (std::size_t i = 0; i < samples; ++i) {
    const double noise = g(rng);
    s.near[0][i] = static_cast<float>(noise);
    const bool talking = i >= s.talk_begin && i < s.talk_end;
    s.near[1][i] = static_cast<float>(noise + (talking ? talk_gain * talker[i - s.talk_begin] : 0.0));
  }
  for (int k = 0; k < 2; ++k)
    for (std::size_t i = 0; i < samples; ++i) {
      s.mic[k][i] = to_s16(static_cast<double>(s.echo[i]) + s.near[k][i]);
      s.near[k][i] = s.mic[k][i] - s.echo[i];  // near end as the canceller gets it
    }
  return s;
}

struct run_result {
  std::vector<float> out;    // what the canceller sends back (mic minus its estimate)
  std::vector<float> taps;   // its filter just before the change (empty: unknown)
  double cpu_seconds = 0.0;
};

double cpu_now() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

std::string option_of(const std::string &canceller, const std::string &key, const std::string &fallback) {
  const std::string k = ":" + key + "=";
  const std::size_t at = canceller.find(k);
  if (at == std::string::npos) return fallback;
  const std::size_t end = canceller.find(':', at + 1);
  return canceller.substr(at + k.size(), end == std::string::npos ? std::string::npos : end - at - k.size());
}

// Runs one canceller over mic, in chunks of `block`; the stream is padded to
// whole chunks with zeros.
run_result run(const std::string &canceller, const scene &s, const std::vector<float> &mic, int block,
               int rate) {
  run_result r;
  const std::size_t samples = mic.size();
  const std::size_t chunk = static_cast<std::size_t>(std::stoi(option_of(canceller, "block", option_of(canceller, "frame", std::to_string(block)))));
  const std::size_t padded = (samples + chunk - 1) / chunk * chunk;
  std::vector<float> x(padded, 0.0f), d(padded, 0.0f), y(padded, 0.0f);
  for (std::size_t i = 0; i < samples; ++i) {
    x[i] = s.far[i] / 32768.0f;
    d[i] = mic[i] / 32768.0f;
  }
  r.out.resize(samples);
  const auto n = static_cast<sample_count>(s.taps);
  const std::string kind = canceller.substr(0, canceller.find(':'));
  const double start = cpu_now();
  double excluded = 0.0;  // seconds spent reading the taps out
  auto snapshot = [&](auto &&read) {
    const double t0 = cpu_now();
    r.taps.resize(s.taps);
    read(r.taps.data());
    excluded += cpu_now() - t0;
  };
  if (kind == "fdaf") {
    const std::string step = option_of(canceller, "step", "");
    keltra_fdaf *f = keltra_fdaf_create(n, static_cast<sample_count>(chunk),
                                        step.empty() ? 0.5f : std::stof(step));
    if (f == nullptr) die("keltra_fdaf_create failed", canceller);
    for (std::size_t t = 0; t < padded; t += chunk) {
      if (t <= s.change && s.change < t + chunk) snapshot([&](float *c) { keltra_fdaf_coefficients(c, f); });
      keltra_fdaf_process(x.data() + t, d.data() + t, y.data() + t, static_cast<sample_count>(chunk), f);
    }
    keltra_fdaf_destroy(f);
    for (std::size_t i = 0; i < samples; ++i) r.out[i] = 32768.0f * (d[i] - y[i]);
  } else if (kind == "elms") {
    const float step = std::stof(option_of(canceller, "step", "0.5"));
    keltra_elms *f = keltra_elms_create(n, 0.0f, std::stoi(option_of(canceller, "threads", "1")));
    if (f == nullptr || keltra_elms_set_step(f, step, 1) != 0) die("keltra_elms failed", canceller);
    for (std::size_t t = 0; t < padded; t += chunk) {
      if (t <= s.change && s.change < t + chunk) snapshot([&](float *c) { keltra_elms_coefficients(c, f); });
      keltra_elms_process(x.data() + t, d.data() + t, y.data() + t, static_cast<sample_count>(chunk), f);
    }
    keltra_elms_destroy(f);
    for (std::size_t i = 0; i < samples; ++i) r.out[i] = 32768.0f * (d[i] - y[i]);
  } else if (kind == "speex") {
    SpeexEchoState *st = speex_echo_state_init(static_cast<int>(chunk), static_cast<int>(s.taps));
    int hz = rate;
    speex_echo_ctl(st, SPEEX_ECHO_SET_SAMPLING_RATE, &hz);
    std::vector<spx_int16_t> rec(chunk), play(chunk), out(chunk);
    for (std::size_t t = 0; t < padded; t += chunk) {
      for (std::size_t i = 0; i < chunk; ++i) {
        rec[i] = static_cast<spx_int16_t>(t + i < samples ? mic[t + i] : 0.0f);
        play[i] = static_cast<spx_int16_t>(t + i < samples ? s.far[t + i] : 0.0f);
      }
      speex_echo_cancellation(st, rec.data(), play.data(), out.data());
      for (std::size_t i = 0; i < chunk && t + i < samples; ++i) r.out[t + i] = out[i];
    }
    speex_echo_state_destroy(st);
  } else {
    die("unknown canceller", canceller);
  }
  r.cpu_seconds = cpu_now() - start - excluded;
  return r;
}

struct metrics {
  double final_erle, t10, t20, reconverge, talk_erle, after_erle, misalignment, cpu, lowest;
  bool finite;
};

double erle(const scene &s, const std::vector<float> &res, std::size_t a, std::size_t b) {
  double echo = 0.0, left = 0.0;
  for (std::size_t i = a; i < b && i < res.size(); ++i) {
    echo += static_cast<double>(s.echo[i]) * s.echo[i];
    left += static_cast<double>(res[i]) * res[i];
  }
  return 10.0 * std::log10(echo / std::max(left, 1e-30));
}

}  // namespace

int main(int argc, char **argv) {
  options o;
  for (int a = 1; a < argc; ++a) {
    const std::string arg = argv[a];
    auto value = [&]() -> std::string {
      if (a + 1 >= argc) die("missing value of", arg);
      return argv[++a];
    };
    if (arg == "--rate") o.rate = std::stoi(value());
    else if (arg == "--far") o.far = value();
    else if (arg == "--talker") o.talker = value();
    else if (arg == "--rt60") o.rt60 = std::stod(value());
    else if (arg == "--out") o.out = value();
    else if (arg == "--seconds") o.seconds = std::stod(value());
    else if (arg == "--change") o.change = std::stod(value());
    else if (arg == "--talk-start") o.talk_start = std::stod(value());
    else if (arg == "--talk-seconds") o.talk_seconds = std::stod(value());
    else if (arg == "--block") o.block = std::stoi(value());
    else if (arg == "--seed") o.seed = static_cast<unsigned>(std::stoul(value()));
    else if (arg == "--delays") {
      const std::string v = value();
      const std::size_t comma = v.find(',');
      if (comma == std::string::npos) die("--delays takes MS,MS", v);
      o.delays_ms[0] = std::stod(v.substr(0, comma));
      o.delays_ms[1] = std::stod(v.substr(comma + 1));
    } else if (arg == "--reflections") o.reflections = std::stoi(value());
    else if (arg == "--talker-db") o.talker_db = std::stod(value());
    else if (arg == "--noise-db") o.noise_db = std::stod(value());
    else if (arg.rfind("--", 0) == 0) die("unknown option", arg);
    else o.cancellers.push_back(arg);
  }
  if (o.far.empty() || o.talker.empty() || o.out.empty() || o.cancellers.empty())
    die("usage: echo_bench --rate HZ --far FILE --talker FILE --rt60 S --out PREFIX CANCELLER...");
  if (o.block == 0) o.block = o.rate >= 32000 ? 1024 : 256;
  if (!(o.change - 10.0 >= o.talk_start + o.talk_seconds + 2.0) || o.change >= o.seconds)
    die("the 10 s before the change must follow the talk and its second after");

  const scene s = make_scene(o);
  const std::size_t samples = s.far.size();
  const auto window = static_cast<std::size_t>(0.5 * o.rate);
  const std::size_t windows = samples / window;
  const double echo_mean = power(s.echo, 0, samples);

  std::FILE *summary = std::fopen((o.out + ".summary.tsv").c_str(), "w");
  std::FILE *curves = std::fopen((o.out + ".curves.tsv").c_str(), "w");
  if (summary == nullptr || curves == nullptr) die("cannot write", o.out);
  std::fprintf(summary,
               "rate\trt60\ttaps\tcanceller\ttalker\tfinal_erle_db\tt10_s\tt20_s\treconverge10_s\t"
               "talk_erle_db\tafter_talk_erle_db\tmisalignment_db\tcpu_per_s\tlowest_erle_db\tfinite\n");
  std::vector<std::string> names;
  std::vector<std::vector<double>> series;
  for (const std::string &canceller : o.cancellers) {
    const std::string &label = canceller;
    for (int talker = 0; talker < 2; ++talker) {
      std::fprintf(stderr, "echo_bench: %d Hz, RT60 %.1f s, %zu taps: %s, %s talker\n", o.rate, o.rt60,
                   s.taps, label.c_str(), talker ? "with" : "without");
      run_result r = run(canceller, s, s.mic[talker], o.block, o.rate);
      std::vector<float> res(samples);
      bool finite = true;
      for (std::size_t i = 0; i < samples; ++i) {
        finite = finite && std::isfinite(r.out[i]);
        res[i] = r.out[i] - s.near[talker][i];
      }
      std::vector<double> curve(windows);
      for (std::size_t w = 0; w < windows; ++w) {
        const std::size_t a = w * window;
        curve[w] = power(s.echo, a, a + window) < 0.01 * echo_mean ? NAN : erle(s, res, a, a + window);
      }
      auto first_at = [&](double level, std::size_t from) {
        for (std::size_t w = from / window; w < windows; ++w)
          if (std::isfinite(curve[w]) && curve[w] >= level) return static_cast<double>((w + 1) * window - from) / o.rate;
        return static_cast<double>(NAN);
      };
      metrics m{};
      m.final_erle = erle(s, res, s.change - static_cast<std::size_t>(10.0 * o.rate), s.change);
      m.t10 = first_at(10.0, 0);
      m.t20 = first_at(20.0, 0);
      m.reconverge = first_at(10.0, s.change);
      m.talk_erle = erle(s, res, s.talk_begin, s.talk_end);
      {  // the 2 s from 1 s after the talk, windows where the echo is there
        double echo = 0.0, left = 0.0;
        for (std::size_t a = s.talk_end + o.rate; a + window <= s.talk_end + 3 * o.rate; a += window) {
          if (power(s.echo, a, a + window) < 0.01 * echo_mean) continue;
          for (std::size_t i = a; i < a + window; ++i) {
            echo += static_cast<double>(s.echo[i]) * s.echo[i];
            left += static_cast<double>(res[i]) * res[i];
          }
        }
        m.after_erle = 10.0 * std::log10(echo / std::max(left, 1e-30));
      }
      m.misalignment = NAN;
      if (!r.taps.empty()) {
        double num = 0.0, den = 0.0;
        for (std::size_t k = 0; k < s.taps; ++k) {
          const double diff = static_cast<double>(r.taps[k]) - s.room[0][k];
          num += diff * diff;
          den += static_cast<double>(s.room[0][k]) * s.room[0][k];
        }
        m.misalignment = 10.0 * std::log10(num / den);
      }
      m.cpu = r.cpu_seconds / o.seconds;
      m.lowest = INFINITY;
      for (std::size_t w = static_cast<std::size_t>(5.0 * o.rate) / window; w < windows; ++w)
        if (std::isfinite(curve[w])) m.lowest = std::min(m.lowest, curve[w]);
      m.finite = finite;
      std::fprintf(summary, "%d\t%.1f\t%zu\t%s\t%s\t%.2f\t%.2f\t%.2f\t%.2f\t%.2f\t%.2f\t%.2f\t%.5f\t%.2f\t%d\n",
                   o.rate, o.rt60, s.taps, label.c_str(), talker ? "yes" : "no", m.final_erle, m.t10, m.t20,
                   m.reconverge, m.talk_erle, m.after_erle, m.misalignment, m.cpu, m.lowest, m.finite ? 1 : 0);
      std::fflush(summary);
      names.push_back(label + (talker ? "|talker" : "|quiet"));
      series.push_back(std::move(curve));
    }
  }
  std::fprintf(curves, "time_s");
  for (const std::string &n : names) std::fprintf(curves, "\t%s", n.c_str());
  std::fprintf(curves, "\n");
  for (std::size_t w = 0; w < windows; ++w) {
    std::fprintf(curves, "%.2f", static_cast<double>(w * window) / o.rate);
    for (const auto &c : series) std::fprintf(curves, "\t%.2f", c[w]);
    std::fprintf(curves, "\n");
  }
  std::fclose(curves);
  return std::fclose(summary) == 0 ? 0 : 1;
}
