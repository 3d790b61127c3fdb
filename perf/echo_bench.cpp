// Echo cancellation with long rooms: keltra_fdaf, keltra_elms (NLMS) and the
// Speex DSP echo canceller on one synthetic scene.
//
//   echo_bench --rate HZ --far FILE --talker FILE --rt60 S --out PREFIX
//              [--seconds S] [--change S] [--talk-start S] [--talk-seconds S]
//              [--block N] [--seed N] [--delays MS,MS] [--reflections N]
//              [--talker-db DB] [--noise-db DB] [--noise-color C]
//              [--far-kind K] [--far-dbfs DB] [--echo-gain G] [--bulk-ms MS]
//              [--filter-s S] [--clip-dbfs DB] [--vary-db DB] [--room exp|shoebox]
//              [--far-offset S] [--talker-offset S] [--final-s S] CANCELLER...
//
// FILE: raw 16-bit mono speech at HZ (espeak-ng through sox). The scene:
//   far end   --far-kind (default speech; file is the same): the far-end
//             file from --far-offset s, looped to --seconds; music (three voices of harmonic tones with
//             vibrato, a note every 0.5 s, and decaying broadband bursts);
//             white (white noise); pink (pink noise); ar1 (white noise through
//             1 / (1 - 0.9 z^-1)); tone (a 1 kHz sine). Scaled to
//             --far-dbfs rms (default -20), with TPDF dither of one LSB
//             (speech pauses are at dither level); --far is read for speech only
//   speaker   --clip-dbfs: the loudspeaker soft-clips, playing
//             c tanh(x / c) with c at that level (default: linear); the
//             cancellers get the far end as sent
//   room      --bulk-ms of pure delay (playback and capture buffers,
//             default 0), then a direct path after a delay (--delays: before
//             and after the change, default 2,4 ms), --reflections discrete early
//             reflections (default 0: random delays up to 30 ms after the
//             direct path, gains 0.2 to 0.7 of it, random signs), then
//             exponentially decaying noise with the given RT60, the whole
//             path scaled to energy --echo-gain squared (default 1); the room
//             is bulk + RT60 * HZ taps long (the tail has decayed by 60 dB
//             there), and so is the filter unless --filter-s sets its length;
//             --room shoebox: instead of the direct path, reflections and
//             tail, an image-source shoebox room with frequency-dependent
//             walls (perf/echo_room.h) of that RT60 at 1 kHz
//   varying   --vary-db: a second path of that energy relative to the room
//             (another room of the same kind) is added with a gain of
//             sin(2 pi t / 10 s) (default: none, the path is fixed)
//   change    at --change s the room is replaced by another (new delay, new
//             reflections, new tail, same RT60; in a shoebox, the loudspeaker
//             and the microphone move); --change 0: no change
//   near end  noise --noise-db (default -30) relative to the mean echo power,
//             --noise-color white (default), pink (-3 dB per octave), brown
//             (-6 dB per octave, from 20 Hz) or hum (50 Hz and its odd
//             harmonics to 450 Hz, 1/k in amplitude), and, in the runs "with talker", the talker's
//             speech (from --talker-offset s in its file) from --talk-start
//             for --talk-seconds at --talker-db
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
// the --final-s s (default 10) before the change or the end, times to 10 and 20 dB, time back to 10 dB after
// the change, ERLE during the talk and over the 2 s from 1 s after it (windows with echo), misalignment
// before the change, CPU seconds per second of audio, lowest window ERLE
// after the first 5 s, non-finite outputs; then the block, ERLE over the
// second after the talk (quarter seconds with echo), the output's largest
// level over the microphone's in 0.5 s windows a quarter second apart after
// the first 2 s that do not overlap the talk, and when, the count of
// non-finite outputs, the room's measured reverberation time, the level over
// the microphone again outside the 2 s after the change) and PREFIX.curves.tsv (ERLE per
// 0.5 s window, NaN where the echo is 20 dB below its mean power). ERLE is
// echo power over residual-echo power, the residual being the output minus
// the near-end signal, i.e. what is left of the echo.
#include <keltra/conv.h>
#include <keltra/elms.h>
#include <keltra/fdaf.h>

#include <speex/speex_echo.h>

#include "echo_io.h"
#include "echo_room.h"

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
  double far_offset = 0.0;     // where the far end starts in its file (s)
  double talker_offset = 0.0;  // where the talker starts in its file (s)
  double final_s = 10.0;       // the window of the final ERLE, ending at the change
  std::string room = "exp";
  int block = 0;
  unsigned seed = 1;
  double delays_ms[2] = {2.0, 4.0};
  int reflections = 0;
  double talker_db = 0.0;   // the talker's power over the echo's
  double noise_db = -30.0;  // the near-end noise's power over the echo's
  std::string noise_color = "white";
  std::string far_kind = "speech";
  double far_dbfs = -20.0;
  double echo_gain = 1.0;
  double bulk_ms = 0.0;
  double filter_s = 0.0;       // 0: as long as the room
  double clip_dbfs = NAN;      // NaN: a linear loudspeaker
  double vary_db = -INFINITY;  // -inf: a fixed path
  std::vector<std::string> cancellers;
};

[[noreturn]] void die(const char *what, const std::string &detail = "") {
  std::fprintf(stderr, "echo_bench: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
  std::exit(1);
}


std::vector<float> read_s16(const std::string &path) {
  std::vector<float> out = echo_io::read_s16(path);
  if (out.empty()) die("cannot read, or empty", path);
  return out;
}

using echo_io::cpu_now;

double power(const std::vector<float> &v, std::size_t a, std::size_t b) {
  double s = 0.0;
  for (std::size_t i = a; i < b; ++i) s += static_cast<double>(v[i]) * v[i];
  return s / static_cast<double>(std::max<std::size_t>(b - a, 1));
}

// Rounds to 16 bits with saturation.
float to_s16(double v) { return static_cast<float>(std::clamp(std::nearbyint(v), -32768.0, 32767.0)); }

// Colours white noise (in place) and scales it to `target` power.
void color_noise(const std::string &color, int rate, double target, std::vector<double> &v) {
  if (color == "white") return;
  if (color == "pink") {  // Kellet's filter: -3 dB per octave within 1 dB
    double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
    for (double &x : v) {
      b0 = 0.99886 * b0 + x * 0.0555179;
      b1 = 0.99332 * b1 + x * 0.0750759;
      b2 = 0.96900 * b2 + x * 0.1538520;
      b3 = 0.86650 * b3 + x * 0.3104856;
      b4 = 0.55000 * b4 + x * 0.5329522;
      b5 = -0.7616 * b5 - x * 0.0168980;
      const double y = b0 + b1 + b2 + b3 + b4 + b5 + b6 + x * 0.5362;
      b6 = x * 0.115926;
      x = y;
    }
  } else if (color == "brown") {  // a leaky integrator, corner at 20 Hz
    const double a = std::exp(-2.0 * M_PI * 20.0 / rate);
    double y = 0.0;
    for (double &x : v) x = y = a * y + x;
  } else if (color == "hum") {
    for (std::size_t i = 0; i < v.size(); ++i) {
      double h = 0.0;
      for (int k = 1; k <= 9; k += 2) h += std::sin(2.0 * M_PI * 50.0 * k * static_cast<double>(i) / rate) / k;
      v[i] = h;
    }
  } else {
    die("unknown noise colour (white, pink, brown, hum)", color);
  }
  double p = 0.0;
  for (double x : v) p += x * x;
  const double scale = std::sqrt(target / std::max(p / static_cast<double>(v.size()), 1e-300));
  for (double &x : v) x *= scale;
}

// The far end's source at any level (scaled by the caller): the speech file,
// or music, white noise or a tone made here.
std::vector<float> far_source(const options &o, std::size_t samples) {
  if (o.far_kind == "speech" || o.far_kind == "file") return read_s16(o.far);
  std::mt19937 rng(o.seed + 2000);
  std::normal_distribution<double> g(0.0, 1.0);
  std::vector<float> out(samples, 0.0f);
  const double rate = o.rate;
  if (o.far_kind == "white") {
    for (float &v : out) v = static_cast<float>(g(rng));
  } else if (o.far_kind == "pink") {
    std::vector<double> v(samples);
    for (double &x : v) x = g(rng);
    color_noise("pink", o.rate, 1.0, v);
    for (std::size_t i = 0; i < samples; ++i) out[i] = static_cast<float>(v[i]);
  } else if (o.far_kind == "ar1") {
    // White noise through 1 / (1 - 0.9 z^-1), as system-identification
    // benches colour their input.
    double prev = 0.0;
    for (float &v : out) v = static_cast<float>(prev = 0.9 * prev + g(rng));
  } else if (o.far_kind == "tone") {
    for (std::size_t i = 0; i < samples; ++i) out[i] = static_cast<float>(std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(i) / rate));
  } else if (o.far_kind == "music") {
    // Three voices, each a harmonic tone (harmonics 1/k up to 0.45 of the
    // rate) with 5.5 Hz vibrato of 0.6%, a new note of an A minor scale every
    // 0.5 s, attack 10 ms and decay; a broadband burst with 40 ms decay on
    // half of the quarter-second beats.
    const double scale[] = {220.0, 246.9, 261.6, 293.7, 329.6, 349.2, 392.0, 440.0, 493.9, 523.3, 587.3, 659.3};
    std::uniform_int_distribution<int> note(0, 11);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const auto beat = static_cast<std::size_t>(0.25 * rate);
    for (int voice = 0; voice < 3; ++voice) {
      double phase = 0.0, f0 = scale[note(rng)];
      const double vib = 2.0 * M_PI * 5.5 / rate, vphase = u(rng) * 2.0 * M_PI;
      for (std::size_t i = 0; i < samples; ++i) {
        const std::size_t in_note = i % (2 * beat);
        if (in_note == 0) f0 = scale[note(rng)] * (voice == 0 ? 0.5 : 1.0);
        const double t = static_cast<double>(in_note) / rate;
        const double env = std::min(1.0, t / 0.01) * std::exp(-t / 0.4);
        phase += 2.0 * M_PI * f0 * (1.0 + 0.006 * std::sin(vib * static_cast<double>(i) + vphase)) / rate;
        double v = 0.0;
        for (int k = 1; k * f0 < 0.45 * rate && k <= 12; ++k) v += std::sin(k * phase) / k;
        out[i] += static_cast<float>(env * v);
      }
    }
    for (std::size_t b = 0; b < samples; b += beat) {
      if (u(rng) < 0.5) continue;
      for (std::size_t i = b; i < std::min(samples, b + 4 * static_cast<std::size_t>(0.04 * rate)); ++i)
        out[i] += static_cast<float>(0.8 * g(rng) * std::exp(-static_cast<double>(i - b) / (0.04 * rate)));
    }
  } else {
    die("unknown far end (speech or file, music, white, pink, ar1, tone)", o.far_kind);
  }
  return out;
}

struct scene {
  std::vector<float> far;      // int16 scale
  std::vector<float> echo;     // what the room makes of it
  std::vector<float> near[2];  // near end without / with the talker
  std::vector<float> mic[2];
  std::vector<float> room[2];  // before and after the change (room_taps each)
  echo_room::shoebox_room shoebox[2]{};  // where the shoebox's walls, loudspeaker and microphone are
  std::size_t taps = 0;        // the filter's length
  std::size_t room_taps = 0, change = 0, talk_begin = 0, talk_end = 0;
};

scene make_scene(const options &o) {
  scene s;
  std::mt19937 rng(o.seed);
  const auto samples = static_cast<std::size_t>(o.seconds * o.rate);
  s.change = o.change > 0.0 && o.change < o.seconds ? static_cast<std::size_t>(o.change * o.rate) : samples;
  s.talk_begin = static_cast<std::size_t>(o.talk_start * o.rate);
  s.talk_end = s.talk_begin + static_cast<std::size_t>(o.talk_seconds * o.rate);
  const auto bulk = static_cast<std::size_t>(o.bulk_ms * 1e-3 * o.rate);
  s.room_taps = bulk + static_cast<std::size_t>(o.rt60 * o.rate);
  s.taps = o.filter_s > 0.0 ? static_cast<std::size_t>(o.filter_s * o.rate) : s.room_taps;

  // Far end at its level, TPDF dither of one LSB.
  const std::vector<float> source = far_source(o, samples);
  const double gain = 32768.0 * std::pow(10.0, o.far_dbfs / 20.0) / std::sqrt(power(source, 0, source.size()));
  std::uniform_real_distribution<double> u(-0.5, 0.5);
  s.far.resize(samples);
  const auto far_from = static_cast<std::size_t>(o.far_offset * o.rate);
  for (std::size_t i = 0; i < samples; ++i)
    s.far[i] = to_s16(gain * source[(far_from + i) % source.size()] + u(rng) + u(rng));
  std::vector<float> played = s.far;  // what the loudspeaker makes of it
  if (std::isfinite(o.clip_dbfs)) {
    const double c = 32768.0 * std::pow(10.0, o.clip_dbfs / 20.0);
    for (float &v : played) v = static_cast<float>(c * std::tanh(v / c));
  }

  // Rooms: the direct path after the bulk delay and the first delay, the
  // second room after the second.
  for (int k = 0; k < 2; ++k) {
    if (o.room == "shoebox")  // the same room; the change moves the loudspeaker and the microphone
      s.room[k] = echo_room::shoebox(s.room_taps, bulk, o.rt60, o.rate, o.seed * 2654435761u + 1u,
                                     o.seed * 2246822519u + 2u + static_cast<unsigned>(k), &s.shoebox[k]);
    else
      s.room[k] = echo_room::exponential(s.room_taps, bulk + static_cast<std::size_t>(o.delays_ms[k] * 1e-3 * o.rate),
                                         o.reflections, o.rt60, o.rate, rng);
    for (float &v : s.room[k]) v = static_cast<float>(v * o.echo_gain);
  }
  const std::vector<float> e0 = echo_room::convolve(s.room[0], played);
  const std::vector<float> e1 = s.change < samples ? echo_room::convolve(s.room[1], played) : e0;
  s.echo.resize(samples);
  for (std::size_t i = 0; i < samples; ++i) s.echo[i] = i < s.change ? e0[i] : e1[i];
  if (std::isfinite(o.vary_db)) {  // a path that drifts: h + sin(2 pi t / 10) v
    std::mt19937 vrng(o.seed + 1000);
    std::vector<float> v = echo_room::exponential(s.room_taps, bulk + static_cast<std::size_t>(o.delays_ms[0] * 1e-3 * o.rate),
                                                  o.reflections, o.rt60, o.rate, vrng);
    for (float &c : v) c = static_cast<float>(c * o.echo_gain * std::pow(10.0, o.vary_db / 20.0));
    const std::vector<float> ev = echo_room::convolve(v, played);
    for (std::size_t i = 0; i < samples; ++i)
      s.echo[i] += static_cast<float>(std::sin(2.0 * M_PI * static_cast<double>(i) / (10.0 * o.rate)) * ev[i]);
  }
  const double echo_power = power(s.echo, 0, samples);

  // Near end: noise and the talker at their levels relative to the echo.
  const double noise_power = echo_power * std::pow(10.0, o.noise_db / 10.0);
  std::normal_distribution<double> g(0.0, std::sqrt(noise_power));
  const std::vector<float> talker_file = read_s16(o.talker);
  const std::size_t talk = s.talk_end - s.talk_begin;
  const auto talker_from = static_cast<std::size_t>(o.talker_offset * o.rate);
  std::vector<float> talker(talk);
  for (std::size_t i = 0; i < talk; ++i) talker[i] = talker_file[(talker_from + i) % talker_file.size()];
  const double talk_gain =
      std::sqrt(echo_power * std::pow(10.0, o.talker_db / 10.0) / std::max(power(talker, 0, talk), 1e-3));
  for (int k = 0; k < 2; ++k) {
    s.near[k].resize(samples);
    s.mic[k].resize(samples);
  }
  std::vector<double> noise(samples);
  for (double &v : noise) v = g(rng);
  color_noise(o.noise_color, o.rate, noise_power, noise);
  for (std::size_t i = 0; i < samples; ++i) {
    s.near[0][i] = static_cast<float>(noise[i]);
    const bool talking = i >= s.talk_begin && i < s.talk_end;
    s.near[1][i] = static_cast<float>(noise[i] + (talking ? talk_gain * talker[i - s.talk_begin] : 0.0));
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
  const std::size_t snap = std::min(s.change, padded - chunk);  // where the taps are read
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
      if (t <= snap && snap < t + chunk) snapshot([&](float *c) { keltra_fdaf_coefficients(c, f); });
      keltra_fdaf_process(x.data() + t, d.data() + t, y.data() + t, static_cast<sample_count>(chunk), f);
    }
    keltra_fdaf_destroy(f);
    for (std::size_t i = 0; i < samples; ++i) r.out[i] = 32768.0f * (d[i] - y[i]);
  } else if (kind == "elms") {
    const float step = std::stof(option_of(canceller, "step", "0.5"));
    keltra_elms *f = keltra_elms_create(n, 0.0f, std::stoi(option_of(canceller, "threads", "1")));
    if (f == nullptr || keltra_elms_set_step(f, step, 1) != 0) die("keltra_elms failed", canceller);
    for (std::size_t t = 0; t < padded; t += chunk) {
      if (t <= snap && snap < t + chunk) snapshot([&](float *c) { keltra_elms_coefficients(c, f); });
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
  double after1_erle, over_mic, over_mic_at;
  double over_mic_settled;  // the same outside the 2 s after a path change
  std::size_t nonfinite;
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
    else if (arg == "--far-offset") o.far_offset = std::stod(value());
    else if (arg == "--talker-offset") o.talker_offset = std::stod(value());
    else if (arg == "--final-s") o.final_s = std::stod(value());
    else if (arg == "--room") o.room = value();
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
    else if (arg == "--noise-color") o.noise_color = value();
    else if (arg == "--far-kind") o.far_kind = value();
    else if (arg == "--far-dbfs") o.far_dbfs = std::stod(value());
    else if (arg == "--echo-gain") o.echo_gain = std::stod(value());
    else if (arg == "--bulk-ms") o.bulk_ms = std::stod(value());
    else if (arg == "--filter-s") o.filter_s = std::stod(value());
    else if (arg == "--clip-dbfs") o.clip_dbfs = std::stod(value());
    else if (arg == "--vary-db") o.vary_db = std::stod(value());
    else if (arg.rfind("--", 0) == 0) die("unknown option", arg);
    else o.cancellers.push_back(arg);
  }
  if ((o.far.empty() && o.far_kind == "speech") || o.talker.empty() || o.out.empty() || o.cancellers.empty())
    die("usage: echo_bench --rate HZ --far FILE --talker FILE --rt60 S --out PREFIX CANCELLER...");
  if (o.block == 0) o.block = o.rate >= 32000 ? 1024 : 256;
  if (o.room != "exp" && o.room != "shoebox") die("unknown room (exp, shoebox)", o.room);
  const double end = o.change > 0.0 && o.change < o.seconds ? o.change : o.seconds;
  if (!(end - o.final_s >= o.talk_start + o.talk_seconds + 1.0) || !(o.final_s > 0.0))
    die("the final window (--final-s before the change or the end) must follow the talk and its second after");

  const scene s = make_scene(o);
  // The exponential room decays alike at every frequency; the shoebox's
  // reverberation time is the 1 kHz octave's.
  const double measured_rt60 = o.room == "shoebox" ? s.shoebox[0].rt60_1k : echo_room::reverberation_time(s.room[0], o.rate);
  if (o.room == "shoebox")
    for (int k = 0; k < (s.change < s.far.size() ? 2 : 1); ++k)
      std::fprintf(stderr, "echo_bench: shoebox %.2f x %.2f x %.2f m, loudspeaker (%.2f, %.2f, %.2f), microphone (%.2f, %.2f, %.2f)\n",
                   s.shoebox[k].size[0], s.shoebox[k].size[1], s.shoebox[k].size[2], s.shoebox[k].speaker[0],
                   s.shoebox[k].speaker[1], s.shoebox[k].speaker[2], s.shoebox[k].mic[0], s.shoebox[k].mic[1],
                   s.shoebox[k].mic[2]);
  std::fprintf(stderr, "echo_bench: the room's reverberation time (Schroeder, T20%s): %.2f s\n", o.room == "shoebox" ? ", 1 kHz" : "", measured_rt60);
  const std::size_t samples = s.far.size();
  const auto window = static_cast<std::size_t>(0.5 * o.rate);
  const std::size_t windows = samples / window;
  const double echo_mean = power(s.echo, 0, samples);

  std::FILE *summary = std::fopen((o.out + ".summary.tsv").c_str(), "w");
  std::FILE *curves = std::fopen((o.out + ".curves.tsv").c_str(), "w");
  if (summary == nullptr || curves == nullptr) die("cannot write", o.out);
  std::fprintf(summary,
               "rate\trt60\ttaps\tcanceller\ttalker\tfinal_erle_db\tt10_s\tt20_s\treconverge10_s\t"
               "talk_erle_db\tafter_talk_erle_db\tmisalignment_db\tcpu_per_s\tlowest_erle_db\tfinite\t"
               "block\tafter1_erle_db\tover_mic_db\tover_mic_at_s\tnonfinite\troom_rt60_s\tover_mic_settled_db\n");
  std::vector<std::string> names;
  std::vector<std::vector<double>> series;
  for (const std::string &canceller : o.cancellers) {
    const std::string &label = canceller;
    for (int talker = 0; talker < 2; ++talker) {
      std::fprintf(stderr, "echo_bench: %d Hz, RT60 %.1f s, %zu taps: %s, %s talker\n", o.rate, o.rt60,
                   s.taps, label.c_str(), talker ? "with" : "without");
      run_result r = run(canceller, s, s.mic[talker], o.block, o.rate);
      std::vector<float> res(samples);
      std::size_t nonfinite = 0;
      for (std::size_t i = 0; i < samples; ++i) {
        nonfinite += std::isfinite(r.out[i]) ? 0 : 1;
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
      m.final_erle = erle(s, res, s.change - static_cast<std::size_t>(o.final_s * o.rate), s.change);
      m.t10 = first_at(10.0, 0);
      m.t20 = first_at(20.0, 0);
      m.reconverge = s.change < samples ? first_at(10.0, s.change) : NAN;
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
      {  // the second after the talk, quarter seconds with echo
        double echo = 0.0, left = 0.0;
        const std::size_t quarter = window / 2;
        for (std::size_t a = s.talk_end; a + quarter <= s.talk_end + o.rate; a += quarter) {
          if (power(s.echo, a, a + quarter) < 0.01 * echo_mean) continue;
          for (std::size_t i = a; i < a + quarter; ++i) {
            echo += static_cast<double>(s.echo[i]) * s.echo[i];
            left += static_cast<double>(res[i]) * res[i];
          }
        }
        m.after1_erle = echo > 0.0 ? 10.0 * std::log10(echo / std::max(left, 1e-30)) : NAN;
      }
      {  // the output over the microphone, 0.5 s windows a quarter second apart
         // after the first 2 s, none overlapping the talk in the run with it
        m.over_mic = m.over_mic_settled = -INFINITY;
        m.over_mic_at = NAN;
        const std::size_t settle = s.change + 2 * static_cast<std::size_t>(o.rate);
        const std::size_t hop = window / 2;
        const double mic_mean = power(s.mic[talker], 0, samples);
        for (std::size_t a = 2 * static_cast<std::size_t>(o.rate); a + window <= samples; a += hop) {
          if (talker && a < s.talk_end && a + window > s.talk_begin) continue;
          double out = 0.0, in = 0.0;
          for (std::size_t i = a; i < a + window; ++i) {
            out += static_cast<double>(r.out[i]) * r.out[i];
            in += static_cast<double>(s.mic[talker][i]) * s.mic[talker][i];
          }
          if (in < 1e-6 * mic_mean * static_cast<double>(window)) continue;  // a silent microphone
          const double over = std::isfinite(out) ? 10.0 * std::log10(std::max(out, 1e-30) / in) : INFINITY;
          if (a + window <= s.change || a >= settle) m.over_mic_settled = std::max(m.over_mic_settled, over);
          if (over > m.over_mic) {
            m.over_mic = over;
            m.over_mic_at = static_cast<double>(a) / o.rate;
          }
        }
      }
      m.misalignment = NAN;
      if (!r.taps.empty()) {
        double num = 0.0, den = 0.0;
        for (std::size_t k = 0; k < std::max(s.taps, s.room_taps); ++k) {
          const double w = k < s.taps ? r.taps[k] : 0.0, h = k < s.room_taps ? s.room[0][k] : 0.0;
          num += (w - h) * (w - h);
          den += h * h;
        }
        m.misalignment = 10.0 * std::log10(num / den);
      }
      m.cpu = r.cpu_seconds / o.seconds;
      m.lowest = INFINITY;
      for (std::size_t w = static_cast<std::size_t>(5.0 * o.rate) / window; w < windows; ++w)
        if (std::isfinite(curve[w])) m.lowest = std::min(m.lowest, curve[w]);
      m.nonfinite = nonfinite;
      const int used_block = std::stoi(option_of(canceller, "block", option_of(canceller, "frame", std::to_string(o.block))));
      std::fprintf(summary,
                   "%d\t%.2f\t%zu\t%s\t%s\t%.2f\t%.2f\t%.2f\t%.2f\t%.2f\t%.2f\t%.2f\t%.5f\t%.2f\t%d\t"
                   "%d\t%.2f\t%.2f\t%.2f\t%zu\t%.2f\t%.2f\n",
                   o.rate, o.rt60, s.taps, label.c_str(), talker ? "yes" : "no", m.final_erle, m.t10, m.t20,
                   m.reconverge, m.talk_erle, m.after_erle, m.misalignment, m.cpu, m.lowest,
                   m.nonfinite == 0 ? 1 : 0, used_block, m.after1_erle, m.over_mic, m.over_mic_at, m.nonfinite,
                   measured_rt60, m.over_mic_settled);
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
