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
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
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
    "                   pcm32, float or double (default: MIC's); the file type\n"
    "                   follows the file's extension, else MIC's\n"
    "  --echo FILE      also write the echo estimate (MIC - OUT) to FILE\n"
    "  --save-filter FILE\n"
    "                   also write the filters learnt by the end to FILE, one\n"
    "                   channel per MIC channel, float samples at MIC's rate\n"
    "                   (a .wav unless FILE's extension names another type):\n"
    "                   an impulse response for keltra convolve\n"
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

}  // namespace

int cancel_echo_command(int argc, char **argv, int first) {
  const ParsedArguments args = parse_arguments(
      argc, argv, first,
      {{"help", false}, {"length-ms", true}, {"taps", true}, {"block", true}, {"step", true},
       {"format", true}, {"echo", true}, {"save-filter", true}, {"stats", false}});
  if (args.has("help")) {
    std::fputs(cancel_echo_help, stdout);
    return 0;
  }
  if (args.positional.size() != 3) {
    throw UsageError("cancel-echo takes FAR MIC OUT, got " +
                     std::to_string(args.positional.size()) + " file names");
  }
  if (args.has("taps") && args.has("length-ms")) {
    throw UsageError("--taps and --length-ms exclude each other");
  }
  const long long block = args.count("block", default_block);
  if (block > largest_block) throw UsageError("--block must be at most " + std::to_string(largest_block));
  // The engine takes the step as a float: judge the float.
  const float step = static_cast<float>(args.number("step", default_step));
  if (!(step > 0.0f && step < 1.0f)) {
    throw UsageError("--step must lie between 0 and 1, exclusive, in single precision (it is " +
                     std::string(step >= 1.0f ? "1" : "0") + " there)");
  }
  const double length_ms = args.number("length-ms", default_length_ms);
  if (!(length_ms > 0.0)) throw UsageError("--length-ms must be positive");
  const std::string &far_name = args.positional[0];
  const std::string &mic_name = args.positional[1];
  const std::string &out_name = args.positional[2];
  const std::string echo_name = args.text("echo");
  const std::string filter_name = args.text("save-filter");
  check_one_standard_stream({far_name, mic_name}, "input");
  check_one_standard_stream({out_name, echo_name, filter_name}, "output");

  SoundReader far(far_name);
  SoundReader mic(mic_name);
  check_same_rate(far, mic);
  if (far.channels() != 1 && far.channels() != mic.channels()) {
    throw Failure(far.path() + " has " + count_of(far.channels(), "channel") + " and " + mic.path() +
                  " has " + count_of(mic.channels(), "channel") + ": the far end must be mono or have " +
                  std::to_string(mic.channels()) + " (one per microphone channel)");
  }
  const long long taps =
      args.has("taps") ? args.count("taps", 1)
                       : std::max(1LL, std::llround(length_ms * 1e-3 * mic.rate()));
  const int channels = mic.channels();
  const int format = output_format(out_name, mic.format(), channels, mic.rate(), args.text("format"));
  const int echo_format = echo_name.empty() ? 0 : output_format(echo_name, mic.format(), channels,
                                                                 mic.rate(), args.text("format"));
  // Taps are neither bounded by full scale nor fit for rounding to integers.
  const int filter_format =
      filter_name.empty() ? 0
                          : output_format(filter_name, SF_FORMAT_WAV | SF_FORMAT_FLOAT, channels,
                                          mic.rate(), "float");
  const long long chunk = block * ((chunk_frames + block - 1) / block);

  const std::string filter_what = "an echo filter of " + count_of(taps, "tap") + " x " +
                                  count_of(channels, "channel");
  check_memory(static_cast<double>(channels) * 16.0 * static_cast<double>(taps + block) *
                       (1.0 + 1.0 / static_cast<double>(block)) +
                   (filter_name.empty() ? 0.0 : 8.0 * static_cast<double>(channels) * static_cast<double>(taps)) +
                   4.0 * static_cast<double>(chunk) * (far.channels() + 4 * channels + 2),
               filter_what);

  try {
    EchoCanceller canceller(far.channels(), channels, {taps, block, step});
    Planes far_chunk = make_planes(far.channels(), chunk);
    Planes mic_chunk = make_planes(channels, chunk);
    Planes out_chunk = make_planes(channels, chunk);
    Planes echo_chunk = make_planes(channels, chunk);
    EchoStats stats(channels, mic.rate());
    Progress progress("keltra cancel-echo", mic.frames());
    // Every output starts (and may fail) before the work does.
    SoundWriter writer(out_name, format, channels, mic.rate());
    std::unique_ptr<SoundWriter> echo_writer;
    if (!echo_name.empty()) {
      echo_writer = std::make_unique<SoundWriter>(echo_name, echo_format, channels, mic.rate());
    }
    std::unique_ptr<SoundWriter> filter_writer;
    if (!filter_name.empty()) {
      filter_writer = std::make_unique<SoundWriter>(filter_name, filter_format, channels, mic.rate());
    }

    for (;;) {
      const long long got = mic.read(mic_chunk, chunk);
      if (got == 0) break;
      // Past its end the far end reads as silence.
      far.read(far_chunk, chunk);
      canceller.process(far_chunk, mic_chunk, out_chunk, echo_chunk, chunk);
      if (args.has("stats")) stats.add(mic_chunk, out_chunk, got);
      writer.write(out_chunk, 0, got, 1.0f);
      if (echo_writer) echo_writer->write(echo_chunk, 0, got, 1.0f);
      progress.advance(got);
      if (got < chunk) break;
    }

    if (filter_writer) {
      Planes learnt = make_planes(channels, canceller.taps());
      for (int c = 0; c < channels; ++c) canceller.filter(c, learnt[c].data());
      filter_writer->write(learnt, 0, canceller.taps(), 1.0f);
      filter_writer->commit();
    }
    if (echo_writer) echo_writer->commit();
    writer.commit();
    warn_clipped(writer.clipped() + (echo_writer ? echo_writer->clipped() : 0),
                 "use a float --format");
    if (args.has("stats")) {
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
