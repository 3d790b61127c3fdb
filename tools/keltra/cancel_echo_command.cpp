// keltra cancel-echo FAR MIC OUT: the echo of FAR removed from MIC by an
// adaptive filter.

#include "command_line.h"
#include "commands.h"
#include "memory_check.h"
#include "progress.h"
#include "sound_file.h"

#include <keltra/fdaf.h>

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
    "a frequency-domain adaptive filter).\n"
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
    "  --step S         cap of the normalised step, 0 < S < 1 (default 0.5,\n"
    "                   the engine's value for echo cancellation): the engine\n"
    "                   lowers it where the error is not echo; stable for\n"
    "                   every S on any signal\n"
    "  --format F       OUT's sample format: pcm16, pcm24, pcm32, float or\n"
    "                   double (default: MIC's); the file type follows OUT's\n"
    "                   extension, else MIC's\n"
    "  -h, --help       this text\n"
    "\n"
    "OUT appears only once it is complete; an existing OUT is replaced then.\n";

namespace {

constexpr double default_length_ms = 250.0;
constexpr long long default_block = 512;
constexpr double default_step = 0.5;
constexpr long long largest_block = 1LL << 29;

// Frames handed to the engines per call, at least: a whole number of blocks.
constexpr long long chunk_frames = 8192;

class EchoFilters {
 public:
  EchoFilters(int count, long long taps, long long block, float step) {
    for (int c = 0; c < count; ++c) {
      keltra_fdaf *f = keltra_fdaf_create(taps, block, step);
      if (f == nullptr) {
        const int error = errno;
        for (keltra_fdaf *made : filters_) keltra_fdaf_destroy(made);
        if (error == ENOMEM) {
          throw Failure(out_of_memory_message("an echo filter of " + std::to_string(taps) + " taps"));
        }
        throw Failure("cannot make the echo filter: " + std::string(std::strerror(error)));
      }
      filters_.push_back(f);
    }
  }
  ~EchoFilters() {
    for (keltra_fdaf *f : filters_) keltra_fdaf_destroy(f);
  }
  EchoFilters(const EchoFilters &) = delete;
  EchoFilters &operator=(const EchoFilters &) = delete;

  keltra_fdaf *operator[](size_t c) const { return filters_[c]; }

 private:
  std::vector<keltra_fdaf *> filters_;
};

}  // namespace

int cancel_echo_command(int argc, char **argv, int first) {
  const ParsedArguments args = parse_arguments(
      argc, argv, first,
      {{"help", false}, {"length-ms", true}, {"taps", true}, {"block", true}, {"step", true},
       {"format", true}});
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
  const double step = args.number("step", default_step);
  if (!(step > 0.0 && step < 1.0)) throw UsageError("--step must lie between 0 and 1, exclusive");
  const double length_ms = args.number("length-ms", default_length_ms);
  if (!(length_ms > 0.0)) throw UsageError("--length-ms must be positive");
  const std::string &far_name = args.positional[0];
  const std::string &mic_name = args.positional[1];
  const std::string &out_name = args.positional[2];

  SoundReader far(far_name);
  SoundReader mic(mic_name);
  check_same_rate(far, mic);
  if (far.channels() != 1 && far.channels() != mic.channels()) {
    throw Failure(far_name + " has " + count_of(far.channels(), "channel") + " and " + mic_name +
                  " has " + count_of(mic.channels(), "channel") + ": the far end must be mono or have " +
                  std::to_string(mic.channels()) + " (one per microphone channel)");
  }
  const long long taps =
      args.has("taps") ? args.count("taps", 1)
                       : std::max(1LL, std::llround(length_ms * 1e-3 * mic.rate()));
  const int channels = mic.channels();
  const int format = output_format(out_name, mic.format(), channels, mic.rate(),
                                   args.has("format") ? args.options.at("format") : "");
  const long long chunk = block * ((chunk_frames + block - 1) / block);

  const std::string filter_what = "an echo filter of " + count_of(taps, "tap") + " x " +
                                  count_of(channels, "channel");
  check_memory(static_cast<double>(channels) * 16.0 * static_cast<double>(taps + block) *
                       (1.0 + 1.0 / static_cast<double>(block)) +
                   4.0 * static_cast<double>(chunk) * (far.channels() + 3 * channels + 2),
               filter_what);

  try {
    EchoFilters filters(channels, taps, block, static_cast<float>(step));
    Planes far_chunk = make_planes(far.channels(), chunk);
    Planes mic_chunk = make_planes(channels, chunk);
    Planes out_chunk = make_planes(channels, chunk);
    Progress progress("keltra cancel-echo", mic.frames());
    SoundWriter writer(out_name, format, channels, mic.rate());

    for (;;) {
      const long long got = mic.read(mic_chunk, chunk);
      if (got == 0) break;
      // Past its end the far end reads as silence.
      far.read(far_chunk, chunk);
      for (int c = 0; c < channels; ++c) {
        const float *x = far_chunk[far.channels() == 1 ? 0 : c].data();
        const float *d = mic_chunk[c].data();
        float *y = out_chunk[c].data();
        if (keltra_fdaf_process(x, d, y, chunk, filters[c]) != 0) {
          throw Failure("the echo filter refused a block: " + std::string(std::strerror(errno)));
        }
        for (long long i = 0; i < got; ++i) y[i] = d[i] - y[i];
      }
      writer.write(out_chunk, 0, got, 1.0f);
      progress.advance(got);
      if (got < chunk) break;
    }
    writer.commit();
    warn_clipped("cancel-echo", writer.clipped());
  } catch (const std::bad_alloc &) {
    throw Failure(out_of_memory_message(filter_what));
  }
  return 0;
}

}  // namespace keltra_tool
