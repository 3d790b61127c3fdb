// keltra cancel-echo FAR MIC OUT: the echo of FAR removed from MIC by
// keltra_aec, its output brought in line with MIC.

#include "command_line.h"
#include "commands.h"
#include "echo_canceller.h"
#include "echo_stats.h"
#include "memory_check.h"
#include "progress.h"
#include "sound_file.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace keltra_tool {

const char *const cancel_echo_help =
    "usage: keltra cancel-echo [options] FAR MIC OUT\n"
    "\n"
    "Removes the echo of FAR (what the loudspeaker played) from MIC (what the\n"
    "microphone picked up) and writes OUT, MIC with the echo cancelled by an\n"
    "echo canceller (keltra_aec: a high-pass on MIC, the bulk delay found and\n"
    "the far end aligned to it, clock drift followed, an adaptive filter over\n"
    "the room, and optionally residual echo suppression). OUT lines up with\n"
    "MIC frame for frame: the canceller's latency is taken out. '-' for FAR\n"
    "or MIC reads standard input, for an output file writes standard output.\n"
    "\n"
    "Channels: FAR mono: each MIC channel has its own canceller from the one\n"
    "FAR; FAR with MIC's channels: channel c of FAR echoes in channel c of\n"
    "MIC only, each with its own canceller. FAR must have MIC's sample rate.\n"
    "OUT has MIC's length; FAR is cut or padded with silence to it.\n"
    "\n"
    "Options:\n"
    "  --length-ms MS   the echo's length after the bulk delay (the room's\n"
    "                   reverberation), in milliseconds (default 250, at\n"
    "                   most 60000)\n"
    "  --taps N         the same as a number of samples\n"
    "  --max-delay MS   the largest bulk delay between FAR and its echo to\n"
    "                   search, in milliseconds, 0 to 10000 (default 0: the\n"
    "                   echo starts within --length-ms of the far end)\n"
    "  --suppress       also suppress the residual echo, filling what is\n"
    "                   taken out with comfort noise like MIC's own noise\n"
    "  --format F       OUT's and the echo's sample format: pcm16, pcm24,\n"
    "                   pcm32, float or double (default: MIC's)\n"
    "  --type T         the file type of an output whose name has no extension\n"
    "                   that says it, as for '-' (wav, w64, rf64, aiff, flac,\n"
    "                   caf or au; default: MIC's, a .wav for --save-filter)\n"
    "  --echo FILE      also write what was taken out of MIC (MIC - OUT)\n"
    "  --save-filter FILE\n"
    "                   also write the echo path from FAR to MIC the canceller\n"
    "                   learnt, bulk delay included (length-ms of taps, and\n"
    "                   with --max-delay max-delay + length-ms + 54 ms): one\n"
    "                   channel per MIC channel, float samples at MIC's rate\n"
    "                   (a .wav unless FILE's extension or --type says\n"
    "                   otherwise), an impulse response for keltra convolve\n"
    "  --stats          print, per channel, the ERLE (MIC's energy over OUT's)\n"
    "                   over the whole file and its last quarter, when it\n"
    "                   came within 3 dB of the latter, and the bulk delay,\n"
    "                   clock drift and running ERLE the canceller found, on\n"
    "                   standard error\n"
    "  -h, --help       this text\n"
    "\n"
    "Output files appear only once complete; existing ones are replaced then.\n";

namespace {

constexpr double default_length_ms = 250.0;
// The longest echo path the canceller takes after the bulk delay.
constexpr double longest_length_ms = 60000.0;
// The longest bulk delay the canceller searches.
constexpr double longest_delay_ms = 10000.0;
// Frames handed to the engines per call.
constexpr long long chunk_frames = 8192;

struct EchoCommandSettings {
  std::string far_name, mic_name, out_name;
  std::string echo_name;    // "": none
  std::string filter_name;  // "": none
  long long taps = 0;       // 0: from length_ms at MIC's rate
  double length_ms = default_length_ms;
  double max_delay_ms = 0.0;
  bool suppress = false;
  std::string format;  // "": MIC's
  std::string type;    // "": each output's extension, else MIC's
  bool stats = false;
};

// The settings of the command line; throws UsageError.
EchoCommandSettings parse_settings(const ParsedArguments &args) {
  if (args.positional.size() != 3) {
    throw UsageError("cancel-echo takes FAR MIC OUT, got " +
                     std::to_string(args.positional.size()) + " file names");
  }
  EchoCommandSettings s;
  s.far_name = args.positional[0];
  s.mic_name = args.positional[1];
  s.out_name = args.positional[2];
  s.echo_name = args.text("echo");
  s.filter_name = args.text("save-filter");
  check_one_standard_stream({s.far_name, s.mic_name}, "input");
  check_one_standard_stream({s.out_name, s.echo_name, s.filter_name}, "output");
  if (args.has("taps") && args.has("length-ms")) {
    throw UsageError("--taps and --length-ms exclude each other");
  }
  // Named still so that a command line from before the canceller hears why.
  if (args.has("block") || args.has("step")) {
    throw UsageError(std::string(args.has("block") ? "--block" : "--step") +
                     " is not an option of cancel-echo: the canceller chooses its own block and "
                     "step from the sample rate (--save-filter writes the filter that cancelled)");
  }
  s.length_ms = args.number("length-ms", default_length_ms);
  if (!(s.length_ms > 0.0 && s.length_ms <= longest_length_ms)) {
    throw UsageError("--length-ms must be positive and at most " + std::to_string(std::llround(longest_length_ms)));
  }
  s.taps = args.has("taps") ? args.count("taps", 1) : 0;
  s.max_delay_ms = args.number("max-delay", 0.0);
  if (!(s.max_delay_ms >= 0.0 && s.max_delay_ms <= longest_delay_ms)) {
    throw UsageError("--max-delay must lie within 0 .. " + std::to_string(std::llround(longest_delay_ms)) +
                     " ms");
  }
  s.suppress = args.has("suppress");
  s.format = args.text("format");
  s.type = args.text("type");
  s.stats = args.has("stats");
  return s;
}

// The command's output files, all started before the work so that one that
// cannot be written stops it at once.
struct EchoOutputs {
  std::unique_ptr<SoundWriter> out, echo, filter;

  EchoOutputs(const EchoCommandSettings &s, const SoundReader &mic) {
    const int channels = mic.channels();
    const int format = output_format(s.out_name, mic.format(), channels, mic.rate(), s.format, s.type);
    const int echo_format = s.echo_name.empty()
                                ? 0
                                : output_format(s.echo_name, mic.format(), channels, mic.rate(), s.format,
                                                s.type);
    // Taps are neither bounded by full scale nor fit for rounding to integers.
    const int filter_format = s.filter_name.empty()
                                  ? 0
                                  : output_format(s.filter_name, SF_FORMAT_WAV | SF_FORMAT_FLOAT,
                                                  channels, mic.rate(), "float", s.type);
    out = std::make_unique<SoundWriter>(s.out_name, format, channels, mic.rate());
    if (!s.echo_name.empty()) {
      echo = std::make_unique<SoundWriter>(s.echo_name, echo_format, channels, mic.rate());
    }
    if (!s.filter_name.empty()) {
      filter = std::make_unique<SoundWriter>(s.filter_name, filter_format, channels, mic.rate());
    }
  }
};

// The canceller's output brought in line with MIC: its first `latency`
// frames (from before MIC began) are dropped, and MIC's frames wait until
// their output comes, for the echo file and the statistics.
class AlignedOutput {
 public:
  AlignedOutput(int channels, long long latency, long long chunk, EchoOutputs &outputs, EchoStats *stats)
      : skip_(latency),
        held_(static_cast<size_t>(channels)),
        mic_(make_planes(channels, chunk)),
        out_(make_planes(channels, chunk)),
        outputs_(outputs),
        stats_(stats) {}

  // Frames 0 .. count-1 of MIC, the next in its stream.
  void hold(const Planes &mic, long long count) {
    for (size_t c = 0; c < held_.size(); ++c) held_[c].insert(held_[c].end(), mic[c].begin(), mic[c].begin() + count);
  }

  // Frames 0 .. count-1 of the canceller's output (count at most chunk),
  // the next in its stream; what lines up with held MIC frames is written.
  void take(const Planes &raw, long long count) {
    const long long skipped = std::min(skip_, count);
    skip_ -= skipped;
    const long long n = std::min(count - skipped, static_cast<long long>(held_.front().size()));
    if (n <= 0) return;
    for (size_t c = 0; c < held_.size(); ++c) {
      std::copy(raw[c].begin() + skipped, raw[c].begin() + skipped + n, out_[c].begin());
      std::copy(held_[c].begin(), held_[c].begin() + n, mic_[c].begin());
      held_[c].erase(held_[c].begin(), held_[c].begin() + n);
    }
    outputs_.out->write(out_, 0, n, 1.0f);
    if (stats_ != nullptr) stats_->add(mic_, out_, n);
    if (outputs_.echo) {
      for (size_t c = 0; c < held_.size(); ++c) {
        for (long long i = 0; i < n; ++i) mic_[c][i] -= out_[c][i];
      }
      outputs_.echo->write(mic_, 0, n, 1.0f);
    }
  }

  // MIC frames still waiting for their output.
  long long waiting() const { return static_cast<long long>(held_.front().size()); }

 private:
  long long skip_;
  std::vector<std::vector<float>> held_;
  Planes mic_, out_;
  EchoOutputs &outputs_;
  EchoStats *stats_;
};

// The block keltra_aec chooses at this rate: the power of two at or above
// rate / 64.
long long canceller_block(int rate) {
  long long b = 1;
  while (b * 64 < rate) b *= 2;
  return b;
}

void print_findings(EchoCanceller &canceller, int channels, int rate) {
  for (int c = 0; c < channels; ++c) {
    const EchoFindings f = canceller.findings(c);
    char line[200];
    if (std::isnan(f.delay)) {
      std::snprintf(line, sizeof line, "channel %d: bulk delay not found, drift %.1f ppm, running ERLE %.1f dB",
                    c + 1, f.drift, f.erle);
    } else {
      std::snprintf(line, sizeof line,
                    "channel %d: bulk delay %.2f ms (%.1f samples), drift %.1f ppm, running ERLE %.1f dB",
                    c + 1, 1e3 * f.delay / rate, f.delay, f.drift, f.erle);
    }
    std::fprintf(stderr, "keltra cancel-echo: %s\n", line);
  }
}

}  // namespace

int cancel_echo_command(int argc, char **argv, int first) {
  const ParsedArguments args = parse_arguments(
      argc, argv, first,
      {{"help", false}, {"length-ms", true}, {"taps", true}, {"max-delay", true}, {"suppress", false},
       {"block", true}, {"step", true}, {"format", true}, {"type", true}, {"echo", true},
       {"save-filter", true}, {"stats", false}});
  if (args.has("help")) {
    std::fputs(cancel_echo_help, stdout);
    return 0;
  }
  const EchoCommandSettings settings = parse_settings(args);

  SoundReader far(settings.far_name);
  SoundReader mic(settings.mic_name);
  check_same_rate(far, mic);
  if (far.channels() != 1 && far.channels() != mic.channels()) {
    throw Failure(far.path() + " has " + count_of(far.channels(), "channel") + " and " + mic.path() +
                  " has " + count_of(mic.channels(), "channel") + ": the far end must be mono or have " +
                  std::to_string(mic.channels()) + " (one per microphone channel)");
  }
  const int rate = mic.rate();
  const long long tail = settings.taps > 0 ? settings.taps
                                           : std::max(1LL, std::llround(settings.length_ms * 1e-3 * rate));
  const long long max_delay = std::llround(settings.max_delay_ms * 1e-3 * rate);
  const int channels = mic.channels();
  const long long chunk = chunk_frames;
  const long long b = canceller_block(rate);

  const std::string filter_what = "an echo canceller of " + count_of(tail, "tap") + " x " +
                                  count_of(channels, "channel");
  // keltra/aec.h: the linear filter (about 32 bytes per tap and per
  // sample of block), the far end's history (under twice max_delay + 4 B +
  // 50 ms), the delay search's 40 bytes per decimated lag, the
  // suppressor's 60 bytes per bin.
  const double canceller_bytes = 32.0 * static_cast<double>(tail + rate / 250 + 2 * b) +
                                 8.0 * static_cast<double>(max_delay + 4 * b + 64 + rate / 20) +
                                 40.0 * static_cast<double>(max_delay + rate / 50) / std::max(1, rate / 4000) +
                                 60.0 * static_cast<double>(b + 1);
  // --save-filter's copy of each channel's path, delay included.
  const double path_bytes = settings.filter_name.empty()
                                ? 0.0
                                : 4.0 * static_cast<double>(max_delay + tail + rate / 250 + rate / 20);
  check_memory(static_cast<double>(channels) * (canceller_bytes + path_bytes) +
                   4.0 * static_cast<double>(chunk + b) * (far.channels() + 6 * channels + 2),
               filter_what);
  if (static_cast<double>(tail) > longest_length_ms * 1e-3 * rate) {
    throw Failure("the canceller covers at most " + std::to_string(std::llround(longest_length_ms / 1e3)) +
                  " s of echo after the bulk delay; --taps asks for " + count_of(tail, "sample"));
  }

  try {
    EchoCanceller canceller(far.channels(), channels, {rate, tail, max_delay, settings.suppress});
    Planes far_chunk = make_planes(far.channels(), chunk);
    Planes mic_chunk = make_planes(channels, chunk);
    Planes raw_chunk = make_planes(channels, chunk);
    EchoStats stats(channels, rate);
    Progress progress("keltra cancel-echo", mic.frames());
    EchoOutputs outputs(settings, mic);
    AlignedOutput aligned(channels, canceller.latency(), chunk, outputs, settings.stats ? &stats : nullptr);

    for (;;) {
      const long long got = mic.read(mic_chunk, chunk);
      if (got == 0) break;
      // Past its end the far end reads as silence.
      far.read(far_chunk, chunk);
      canceller.process(far_chunk, mic_chunk, raw_chunk, got);
      aligned.hold(mic_chunk, got);
      aligned.take(raw_chunk, got);
      progress.advance(got);
      if (got < chunk) break;
    }
    // The path as learnt from MIC: the silence padded past its end below,
    // against a far end still sounding, would read as an echo path gone.
    if (outputs.filter) {
      const long long length = canceller.path_length();
      Planes learnt = make_planes(channels, length);
      for (int c = 0; c < channels; ++c) canceller.path(c, learnt[c].data());
      outputs.filter->write(learnt, 0, length, 1.0f);
    }
    // Silence after the end brings out the canceller's last outputs.
    for (Planes *p : {&far_chunk, &mic_chunk}) {
      for (std::vector<float> &plane : *p) std::fill(plane.begin(), plane.end(), 0.0f);
    }
    while (aligned.waiting() > 0) {
      const long long n = std::min(chunk, aligned.waiting());
      canceller.process(far_chunk, mic_chunk, raw_chunk, n);
      aligned.take(raw_chunk, n);
    }

    if (outputs.filter) outputs.filter->commit();
    if (outputs.echo) outputs.echo->commit();
    outputs.out->commit();
    warn_clipped(outputs.out->clipped() + (outputs.echo ? outputs.echo->clipped() : 0),
                 "use a float --format");
    if (settings.stats) {
      for (const std::string &line : stats.report()) {
        std::fprintf(stderr, "keltra cancel-echo: %s\n", line.c_str());
      }
      print_findings(canceller, channels, rate);
    }
  } catch (const std::bad_alloc &) {
    throw Failure(out_of_memory_message(filter_what));
  }
  return 0;
}

}  // namespace keltra_tool

