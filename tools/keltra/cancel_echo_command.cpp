// keltra cancel-echo FAR MIC OUT: the echo of FAR removed from MIC by an
// adaptive filter.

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
    "microphone picked up) and writes OUT = MIC minus the echo estimate of an\n"
    "adaptive FIR filter that learns the echo path as it goes (keltra_fdaf,\n"
    "a frequency-domain adaptive filter). '-' for FAR or MIC reads standard\n"
    "input, for an output file writes standard output.\n"
    "\n"
    "Channels: FAR mono: each MIC channel has its own filter from the one\n"
    "FAR; FAR with MIC's channels: channel c of FAR echoes in channel c of\n"
    "MIC only, each with its own filter. FAR must have MIC's sample rate.\n"
    "OUT has MIC's length; FAR is cut or padded with silence to it.\n"
    "\n"
    "Options:\n"
    "  --length-ms MS   longest echo to cancel, in milliseconds (default 250)\n"
    "  --taps N         the same as a number of filter taps\n"
    "  --block N        samples per adaptation block (default 512): the filter\n"
    "                   adapts once per block; larger blocks cost less\n"
    "  --step S         cap of the normalised step, 0 < S < 1 in single\n"
    "                   precision (default 0.5, the step for echo\n"
    "                   cancellation; 0.05 suits the identification of a\n"
    "                   steady system): the engine lowers it where the error\n"
    "                   is not echo; stable for every S on any signal\n"
    "  --format F       OUT's and the echo's sample format: pcm16, pcm24,\n"
    "                   pcm32, float or double (default: MIC's)\n"
    "  --type T         the file type of an output whose name has no extension\n"
    "                   that says it, as for '-' (wav, w64, rf64, aiff, flac,\n"
    "                   caf or au; default: MIC's, a .wav for --save-filter)\n"
    "  --echo FILE      also write the echo estimate (MIC - OUT) to FILE\n"
    "  --save-filter FILE\n"
    "                   also write the filters learnt by the end to FILE, one\n"
    "                   channel per MIC channel, float samples at MIC's rate\n"
    "                   (a .wav unless FILE's extension or --type says\n"
    "                   otherwise): an impulse response for keltra convolve\n"
    "  --stats          print, per channel, the ERLE (MIC's energy over OUT's)\n"
    "                   over the whole file and its last quarter, and when it\n"
    "                   came within 3 dB of the latter, on standard error\n"
    "  -h, --help       this text\n"
    "\n"
    "Output files appear only once complete; existing ones are replaced then.\n";

namespace {

constexpr double default_length_ms = 250.0;
constexpr long long default_block = 512;
// The step for echo cancellation (the engine's own advice for the job).
constexpr double default_step = 0.5;
constexpr long long largest_block = 1LL << 29;

// Frames handed to the engines per call, at least: a whole number of blocks.
constexpr long long chunk_frames = 8192;

struct EchoCommandSettings {
  std::string far_name, mic_name, out_name;
  std::string echo_name;    // "": none
  std::string filter_name;  // "": none
  long long taps = 0;       // 0: from length_ms at MIC's rate
  double length_ms = default_length_ms;
  long long block = default_block;
  float step = static_cast<float>(default_step);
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
  s.block = args.count("block", default_block);
  if (s.block > largest_block) throw UsageError("--block must be at most " + std::to_string(largest_block));
  // The engine takes the step as a float: judge the float.
  s.step = static_cast<float>(args.number("step", default_step));
  if (!(s.step > 0.0f && s.step < 1.0f)) {
    throw UsageError("--step must lie between 0 and 1, exclusive, in single precision (it is " +
                     std::string(s.step >= 1.0f ? "1" : "0") + " there)");
  }
  s.length_ms = args.number("length-ms", default_length_ms);
  if (!(s.length_ms > 0.0)) throw UsageError("--length-ms must be positive");
  s.taps = args.has("taps") ? args.count("taps", 1) : 0;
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

}  // namespace

int cancel_echo_command(int argc, char **argv, int first) {
  const ParsedArguments args = parse_arguments(
      argc, argv, first,
      {{"help", false}, {"length-ms", true}, {"taps", true}, {"block", true}, {"step", true},
       {"format", true}, {"type", true}, {"echo", true}, {"save-filter", true},
       {"stats", false}});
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
  const long long taps = settings.taps > 0
                             ? settings.taps
                             : std::max(1LL, std::llround(settings.length_ms * 1e-3 * mic.rate()));
  const int channels = mic.channels();
  const long long block = settings.block;
  const long long chunk = block * ((chunk_frames + block - 1) / block);

  const std::string filter_what = "an echo filter of " + count_of(taps, "tap") + " x " +
                                  count_of(channels, "channel");
  const double saved_filter = settings.filter_name.empty() ? 0.0 : 8.0 * channels * static_cast<double>(taps);
  check_memory(static_cast<double>(channels) * 16.0 * static_cast<double>(taps + block) *
                       (1.0 + 1.0 / static_cast<double>(block)) +
                   saved_filter + 4.0 * static_cast<double>(chunk) * (far.channels() + 4 * channels + 2),
               filter_what);

  try {
    EchoCanceller canceller(far.channels(), channels, {taps, block, settings.step});
    Planes far_chunk = make_planes(far.channels(), chunk);
    Planes mic_chunk = make_planes(channels, chunk);
    Planes out_chunk = make_planes(channels, chunk);
    Planes echo_chunk = make_planes(channels, chunk);
    EchoStats stats(channels, mic.rate());
    Progress progress("keltra cancel-echo", mic.frames());
    EchoOutputs outputs(settings, mic);

    for (;;) {
      const long long got = mic.read(mic_chunk, chunk);
      if (got == 0) break;
      // Past its end the far end reads as silence.
      far.read(far_chunk, chunk);
      canceller.process(far_chunk, mic_chunk, out_chunk, echo_chunk, chunk);
      if (settings.stats) stats.add(mic_chunk, out_chunk, got);
      outputs.out->write(out_chunk, 0, got, 1.0f);
      if (outputs.echo) outputs.echo->write(echo_chunk, 0, got, 1.0f);
      progress.advance(got);
      if (got < chunk) break;
    }

    if (outputs.filter) {
      Planes learnt = make_planes(channels, taps);
      for (int c = 0; c < channels; ++c) canceller.filter(c, learnt[c].data());
      outputs.filter->write(learnt, 0, taps, 1.0f);
      outputs.filter->commit();
    }
    if (outputs.echo) outputs.echo->commit();
    outputs.out->commit();
    warn_clipped(outputs.out->clipped() + (outputs.echo ? outputs.echo->clipped() : 0),
                 "use a float --format");
    if (settings.stats) {
      for (const std::string &line : stats.report()) {
        std::fprintf(stderr, "keltra cancel-echo: %s\n", line.c_str());
      }
    }
  } catch (const std::bad_alloc &) {
    throw Failure(out_of_memory_message(filter_what));
  }
  return 0;
}

}  // namespace keltra_tool

