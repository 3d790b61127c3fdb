// keltra convolve IN IR OUT: a sound file through an impulse response.

#include "command_line.h"
#include "commands.h"
#include "impulse_response.h"
#include "memory_check.h"
#include "multi_convolver.h"
#include "pending_file.h"
#include "progress.h"
#include "resampler.h"
#include "sound_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace keltra_tool {

// Printed to standard output by convolve_command for -h or --help; the option names here must
// match the table given to parse_arguments.
const char *const convolve_help =
    "usage: keltra convolve [options] IN IR OUT\n"
    "\n"
    "Convolves the sound file IN with the impulse response IR and writes OUT.\n"
    "'-' for IN or IR reads standard input, for OUT writes standard output.\n"
    "\n"
    "Channels (first match wins):\n"
    "  IR mono                 the same filter on every channel of IN\n"
    "  IR with IN's channels   IR channel c filters IN channel c\n"
    "  IN mono                 one output channel per IR channel\n"
    "  IN stereo, IR 4 ch.     true stereo; IR channels in the order\n"
    "                          L->L, L->R, R->L, R->R (input->output):\n"
    "                          out L = in L * IR1 + in R * IR3,\n"
    "                          out R = in L * IR2 + in R * IR4\n"
    "An IR at another sample rate is resampled to IN's (libsoxr), its level\n"
    "kept.\n"
    "\n"
    "Options:\n"
    "  --mix WET        the share of the convolved (wet) signal, 0 .. 1 or\n"
    "                   0% .. 100% (default 1): OUT = WET * wet + (1 - WET) * IN;\n"
    "                   with a mono IN, IN is the dry signal of every channel\n"
    "  --predelay MS    delay the wet signal by MS milliseconds (default 0)\n"
    "  --trim           cut the IR's quiet start and end: the frames before its\n"
    "                   first and after its last sample above -60 dB of its peak\n"
    "  --ir-length MS   keep the IR's first MS milliseconds (after --trim); the\n"
    "                   rest is cut off\n"
    "  --tail           keep the reverberation tail: OUT has IN + IR - 1\n"
    "                   frames, IR counting the predelay (the default)\n"
    "  --no-tail        OUT has as many frames as IN\n"
    "  --normalize      scale OUT so that its peak is at full scale (0 dBFS),\n"
    "                   before --gain\n"
    "  --gain DB        multiply OUT by DB decibels (default 0)\n"
    "  --format F       OUT's sample format: pcm16, pcm24, pcm32, float or\n"
    "                   double (default: IN's)\n"
    "  --type T         OUT's file type where its name has no extension that\n"
    "                   says it (.wav .w64 .rf64 .aiff .flac .caf .au), as for\n"
    "                   '-': wav, w64, rf64, aiff, flac, caf or au (default:\n"
    "                   IN's)\n"
    "  -h, --help       this text\n"
    "\n"
    "OUT appears only once it is complete; an existing OUT is replaced then.\n"
    "Integer formats clip samples beyond full scale (a warning counts them).\n";

namespace {

// Whole blocks of this many frames go through the engines; the last block of
// the input is padded with zeros.
constexpr long long block = 32768;

// Where the convolved frames go: straight into the output file, or, to be
// normalised, into a scratch file of raw floats first.
class Sink {
 public:
  // FileSink is owned through a unique_ptr<Sink>, so it is deleted through the base class and
  // needs this virtual destructor.
  virtual ~Sink() = default;
  // Gets the first count frames of each plane, once per block, in stream order; frames past count
  // are padding and are ignored.
  virtual void take(const Planes &planes, long long count) = 0;
};

class FileSink : public Sink {
 public:
  // Holds a reference to the writer, which must outlive the sink; the gain is applied by the
  // writer as each block is written.
  FileSink(SoundWriter &writer, float gain) : writer_(writer), gain_(gain) {}
  void take(const Planes &planes, long long count) override { writer_.write(planes, 0, count, gain_); }

 private:
  SoundWriter &writer_;
  float gain_;
};

// A write may take fewer bytes than asked, so this loops and retries after EINTR. Any other
// failure, or a write of zero bytes, throws with the output's name.
void write_all(int fd, const void *data, size_t bytes, const std::string &name) {
  const char *at = static_cast<const char *>(data);
  while (bytes > 0) {
    const ssize_t n = ::write(fd, at, bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw Failure(name + ": write failed (" + std::strerror(errno) + ")");
    at += n;
    bytes -= static_cast<size_t>(n);
  }
}

// Reaching end of file before all the bytes are read throws, because replay expects back every
// float that take stored.
void read_all(int fd, void *data, size_t bytes, const std::string &name) {
  char *at = static_cast<char *>(data);
  while (bytes > 0) {
    const ssize_t n = ::read(fd, at, bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw Failure(name + ": scratch file read failed (" + std::strerror(errno) + ")");
    at += n;
    bytes -= static_cast<size_t>(n);
  }
}

// Stores each block as raw floats in a scratch file beside the output, plane after plane, while
// tracking the peak absolute sample, so that the normalising gain can be chosen once all frames
// are known. The descriptor is owned here and closed in the destructor.
class ScratchSink : public Sink {
 public:
  explicit ScratchSink(const std::string &output)
      : output_(output), fd_(scratch_file_beside(output)) {}
  ~ScratchSink() override { close(fd_); }

  void take(const Planes &planes, long long count) override {
    for (const std::vector<float> &plane : planes) {
      // Only the count real frames enter the peak, not the zero padding of a short block.
      for (long long i = 0; i < count; ++i) peak_ = std::max(peak_, std::fabs(plane[i]));
      write_all(fd_, plane.data(), static_cast<size_t>(count) * sizeof(float), output_);
    }
    // The block sizes let replay split the bytes back the same way. For example, blocks of 32768
    // and 1000 frames in 2 channels are stored as 32768, 32768, 1000 and 1000 floats.
    blocks_.push_back(count);
  }

  float peak() const { return peak_; }

  // Hands the stored frames, block by block, to `writer` times `gain`.
  void replay(SoundWriter &writer, Planes &planes, float gain, Progress &progress) {
    // take left the file offset at the end, so reading must start again from the beginning.
    if (lseek(fd_, 0, SEEK_SET) != 0) throw Failure(output_ + ": scratch file seek failed");
    for (long long count : blocks_) {
      for (std::vector<float> &plane : planes) {
        // planes must have as many planes as take received, each at least count floats long;
        // stream passes its block-long out_block.
        read_all(fd_, plane.data(), static_cast<size_t>(count) * sizeof(float), output_);
      }
      writer.write(planes, 0, count, gain);
      progress.advance(count);
    }
  }

 private:
  std::string output_;
  int fd_;
  // The peak stays 0 for an all-silent output; stream then uses the plain gain instead of dividing
  // by it.
  float peak_ = 0.0f;
  std::vector<long long> blocks_;
};

// out[o] = wet * out[o] + (1 - wet) * in[the input channel o continues]:
// the same channel, or the one channel of a mono input.
void mix_dry(const Planes &in, Planes &out, float wet, long long count) {
  // With wet 0.25, each output sample becomes 0.25 × convolved + 0.75 × input.
  const float dry = 1.0f - wet;
  for (size_t o = 0; o < out.size(); ++o) {
    // A mono input supplies the dry signal of every output. Otherwise output o takes input o, so
    // out may have more planes than in only when in is mono.
    const float *x = in[in.size() == 1 ? 0 : o].data();
    float *y = out[o].data();
    for (long long i = 0; i < count; ++i) y[i] = wet * y[i] + dry * x[i];
  }
}

// The longest --predelay and --ir-length: an hour.
constexpr double longest_ms = 3600e3;

struct ConvolveSettings {
  std::string in_name, ir_name, out_name;
  bool tail = true;
  bool normalize = false;
  // This is a linear factor, not decibels.
  float gain = 1.0f;
  float wet = 1.0f;
  bool trim = false;
  double predelay_ms = 0.0;
  double ir_length_ms = 0.0;  // 0: the whole impulse response
  std::string format;         // "": IN's
  std::string type;           // "": OUT's extension, else IN's
};

// The settings of the command line; throws UsageError.
ConvolveSettings parse_settings(const ParsedArguments &args) {
  // IN, IR and OUT must all be given, in that order.
  if (args.positional.size() != 3) {
    throw UsageError("convolve takes IN IR OUT, got " + std::to_string(args.positional.size()) +
                     " file names");
  }
  ConvolveSettings s;
  s.in_name = args.positional[0];
  s.ir_name = args.positional[1];
  s.out_name = args.positional[2];
  check_one_standard_stream({s.in_name, s.ir_name}, "input");
  if (args.has("tail") && args.has("no-tail")) throw UsageError("--tail and --no-tail exclude each other");
  // The tail is kept unless --no-tail is given.
  s.tail = !args.has("no-tail");
  s.normalize = args.has("normalize");
  const double gain_db = args.number("gain", 0.0);
  // The bound keeps the linear gain between 1e-10 and 1e10, e.g. −6 dB gives about 0.501.
  if (std::fabs(gain_db) > 200.0) throw UsageError("--gain must lie within -200 .. 200 dB");
  s.gain = static_cast<float>(std::pow(10.0, gain_db / 20.0));
  s.wet = static_cast<float>(args.share("mix", 1.0));
  s.trim = args.has("trim");
  s.predelay_ms = args.number("predelay", 0.0);
  // The negated test also rejects a NaN value.
  if (!(s.predelay_ms >= 0.0 && s.predelay_ms <= longest_ms)) {
    throw UsageError("--predelay must lie within 0 .. " +
                     std::to_string(static_cast<long long>(longest_ms)) + " ms");
  }
  // The default of longest_ms lets an absent option pass the range check; it is then reset to 0,
  // meaning the whole response.
  s.ir_length_ms = args.number("ir-length", longest_ms);
  if (!(s.ir_length_ms > 0.0 && s.ir_length_ms <= longest_ms)) {
    throw UsageError("--ir-length must be positive, at most " +
                     std::to_string(static_cast<long long>(longest_ms)) + " ms");
  }
  if (!args.has("ir-length")) s.ir_length_ms = 0.0;
  s.format = args.text("format");
  s.type = args.text("type");
  return s;
}

// The shaping of the impulse response at IN's `rate`.
Shaping shaping_at(const ConvolveSettings &s, int rate) {
  Shaping shaping;
  shaping.trim = s.trim;
  // For example, 12.5 ms at 48000 Hz gives 600 frames.
  shaping.predelay = std::llround(s.predelay_ms * 1e-3 * rate);
  // At least one frame is kept, so a very short value that rounds to 0 still leaves a filter.
  // Without --ir-length, the length stays at Shaping's default of all frames.
  if (s.ir_length_ms > 0.0) shaping.length = std::max(1LL, std::llround(s.ir_length_ms * 1e-3 * rate));
  return shaping;
}

// Checks that an impulse response of `read_frames` fits in memory with the
// engines for the longest filter that can come of it, and returns what to
// call it in messages.
std::string check_filter_memory(long long read_frames, const SoundReader &ir, int rate,
                                const Shaping &shaping, const Routing &routing) {
  // This is an upper bound on the filter length: the resampled length, capped by --ir-length, plus
  // the predelay. Trimming can only shorten it.
  long long taps = resampled_frames(read_frames, ir.rate(), rate);
  if (shaping.length > 0) taps = std::min(taps, shaping.length);
  taps += shaping.predelay;
  const std::string what = "an impulse response of " + count_of(taps, "frame") + " x " +
                           count_of(ir.channels(), "channel");
  // As read and resampled, then shaped; the engines; the blocks.
  const double copies = 2.0 * static_cast<double>(read_frames) + 2.0 * static_cast<double>(taps);
  // The engines' own need is added, plus 4-byte block buffers: three per input and output channel,
  // and eight more.
  check_memory(4.0 * ir.channels() * copies + MultiConvolver::memory_needed(taps, routing, block) +
                   4.0 * block * (3 * (routing.inputs + routing.outputs) + 8),
               what);
  return what;
}

// The impulse response of `ir`, at `rate`, shaped.
ImpulseResponse prepare_filter(SoundReader &ir, int rate, const Shaping &shaping) {
  ImpulseResponse response = read_impulse_response(ir);
  // The response is resampled before shaping, so the predelay and length, computed at IN's rate,
  // apply to the resampled frames.
  if (ir.rate() != rate) {
    response.planes = resample_filter(response.planes, response.frames, ir.rate(), rate, ir.path());
    response.frames = resampled_frames(response.frames, ir.rate(), rate);
  }
  return shape_impulse_response(response, shaping);
}

// IN through the convolver (with its dry share) into `writer`, whole blocks
// at a time, with the tail of a filter of `taps` taps when asked for.
void stream(SoundReader &in, MultiConvolver &convolver, long long taps, const Routing &routing,
            const ConvolveSettings &s, SoundWriter &writer) {
  Planes in_block = make_planes(routing.inputs, block);
  Planes out_block = make_planes(routing.outputs, block);
  // Output frames: IN's, plus the tail; known at the start for a file,
  // once IN ends for a pipe.
  auto total_for = [&](long long input_frames) {
    // An empty input gives no output at all, not a lone tail. For example, 100000 frames through
    // 48000 taps with the tail give 147999 frames.
    return input_frames == 0 ? 0 : input_frames + (s.tail ? taps - 1 : 0);
  };
  // A negative frame count means a pipe, whose total stays unknown (−1) for the progress display.
  const long long known_total = in.frames() >= 0 ? total_for(in.frames()) : -1;
  // When normalising, every frame is counted twice: once into the scratch file and once on replay.
  Progress progress("keltra convolve", s.normalize && known_total > 0 ? 2 * known_total : known_total);

  std::unique_ptr<ScratchSink> scratch;
  std::unique_ptr<Sink> direct;
  if (s.normalize) {
    scratch = std::make_unique<ScratchSink>(s.out_name);
  } else {
    direct = std::make_unique<FileSink>(writer, s.gain);
  }
  Sink &sink = s.normalize ? static_cast<Sink &>(*scratch) : *direct;

  long long consumed = 0;
  long long produced = 0;
  bool input_ended = false;
  bool silent = false;
  for (;;) {
    if (!input_ended) {
      // The read pads a short last block with zeros.
      const long long got = in.read(in_block, block);
      consumed += got;
      // A read shorter than a block marks the end of the input.
      input_ended = got < block;
    } else if (!silent) {
      // The tail comes from whole blocks of silence.
      for (std::vector<float> &plane : in_block) std::fill(plane.begin(), plane.end(), 0.0f);
      silent = true;
    }
    // Before the input ends, the total is unknown, so a full block is allowed. Once it ends, the
    // count is capped. For example, 40000 frames and 10000 taps with the tail give 49999: a second
    // block of 17231 frames, then 0, which ends the loop.
    const long long total = input_ended ? total_for(consumed) : produced + block;
    const long long wanted = std::min(block, total - produced);
    if (wanted <= 0) break;
    // The convolver always runs on whole blocks, even when fewer frames are kept.
    convolver.process(in_block, out_block);
    // At exactly 1 there is no dry share, so the mixing pass is skipped.
    if (s.wet != 1.0f) mix_dry(in_block, out_block, s.wet, wanted);
    sink.take(out_block, wanted);
    produced += wanted;
    progress.advance(wanted);
  }

  if (s.normalize) {
    // Dividing by the peak puts the loudest sample at full scale, then --gain is applied. A silent
    // output keeps just the gain.
    const float scale = scratch->peak() > 0.0f ? s.gain / scratch->peak() : s.gain;
    // out_block is reused as the read buffer for replay.
    scratch->replay(writer, out_block, scale, progress);
  }
}

}  // namespace

int convolve_command(int argc, char **argv, int first) {
  const ParsedArguments args = parse_arguments(
      argc, argv, first,
      {{"help", false}, {"tail", false}, {"no-tail", false}, {"normalize", false},
       {"gain", true}, {"format", true}, {"mix", true}, {"predelay", true}, {"trim", false},
       {"ir-length", true}, {"type", true}});
  if (args.has("help")) {
    std::fputs(convolve_help, stdout);
    return 0;
  }
  const ConvolveSettings settings = parse_settings(args);

  SoundReader in(settings.in_name);
  SoundReader ir(settings.ir_name);
  // Fails unless the channel counts of IN and IR fit one of the routings listed in the help.
  const Routing routing = route_convolution(in.channels(), ir.channels(), in.path(), ir.path());
  const int format = output_format(settings.out_name, in.format(), routing.outputs, in.rate(),
                                   settings.format, settings.type);
  const Shaping shaping = shaping_at(settings, in.rate());
  // A pipe's length is known once it is read.
  std::string filter_what = ir.frames() >= 0
                                ? check_filter_memory(ir.frames(), ir, in.rate(), shaping, routing)
                                : "an impulse response";
  try {
    ImpulseResponse response = prepare_filter(ir, in.rate(), shaping);
    if (ir.frames() < 0) {
      filter_what = check_filter_memory(ir.frames_read(), ir, in.rate(), shaping, routing);
    }
    const long long taps = response.frames;
    MultiConvolver convolver(response.planes, taps, routing, block);
    response = ImpulseResponse();  // the engines hold their own copies
    // The writer is made only after the filter exists, so errors in reading or preparing the
    // filter come before any output is opened.
    SoundWriter writer(settings.out_name, format, routing.outputs, in.rate());
    stream(in, convolver, taps, routing, settings, writer);
    // The output is committed before the clipping warning, so the warning describes a written
    // file.
    writer.commit();
    warn_clipped(writer.clipped(), "lower --gain, use --normalize or a float --format");
  } catch (const std::bad_alloc &) {
    throw Failure(out_of_memory_message(filter_what));
  }
  return 0;
}

}  // namespace keltra_tool
