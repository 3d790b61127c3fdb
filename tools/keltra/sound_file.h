// Sound files through libsndfile: a reader that hands out blocks of
// de-interleaved channels, a writer that takes them and publishes its file
// only when complete, and the choice of the output's format.
#ifndef KELTRA_TOOL_SOUND_FILE_H
#define KELTRA_TOOL_SOUND_FILE_H

#include "pending_file.h"

#include <sndfile.h>

#include <memory>
#include <string>
#include <vector>

namespace keltra_tool {

// One buffer per channel.
using Planes = std::vector<std::vector<float>>;

// `channels` buffers of `frames` zeros each.
Planes make_planes(int channels, long long frames);

class SoundReader {
 public:
  // Opens `path` ("-": standard input) for reading; throws Failure with the
  // reason (no such file, not a sound file libsndfile reads, ...). Warns
  // when the file's header declares more sound than the file holds (a file
  // cut short): its frames are then those it holds.
  explicit SoundReader(const std::string &path);
  ~SoundReader();
  SoundReader(const SoundReader &) = delete;
  SoundReader &operator=(const SoundReader &) = delete;

  // The name for messages: the path, or "standard input".
  const std::string &path() const { return path_; }
  int channels() const { return info_.channels; }
  int rate() const { return info_.samplerate; }
  int format() const { return info_.format; }
  // Frames in the file, or -1 when not known ahead (a pipe).
  long long frames() const { return frames_; }
  // Frames read so far.
  long long frames_read() const { return position_; }

  // Reads up to `count` frames into planes[c][0 .. count-1] (c < channels()),
  // zero-filling whatever the file no longer has. Returns the frames read
  // (0 at the end). Throws Failure on a read error, and on a sample that is
  // NaN or infinite (naming its frame, from 0, and channel, from 1).
  long long read(Planes &planes, long long count);

 private:
  void warn_if_cut_short();

  std::string path_;
  SF_INFO info_{};
  SNDFILE *file_ = nullptr;
  long long frames_ = -1;
  long long position_ = 0;  // frames read so far
  std::vector<float> interleaved_;
};

// Throws Failure, naming both files and their rates, unless `a` and `b` have
// the same sample rate.
void check_same_rate(const SoundReader &a, const SoundReader &b);

class SoundWriter {
 public:
  // Starts `destination` (format as from output_format) in a pending file.
  // "-" writes to standard output: straight on, when it is a file or the
  // format can be written to a pipe; else (a WAV file into a pipe, whose
  // header needs the length) through a scratch file copied out by
  // commit(). Standard output on a terminal is refused.
  SoundWriter(const std::string &destination, int format, int channels, int rate);
  ~SoundWriter();
  SoundWriter(const SoundWriter &) = delete;
  SoundWriter &operator=(const SoundWriter &) = delete;

  // Writes planes[c][first .. first+count-1] times `gain`. Samples beyond
  // full scale are clipped in integer formats and counted.
  void write(const Planes &planes, long long first, long long count, float gain);
  // Completes the file and gives it its name. Throws Failure.
  void commit();
  // Samples that were clipped to full scale so far.
  long long clipped() const { return clipped_; }

 private:
  std::string destination_;
  std::unique_ptr<PendingFile> pending_;
  int staging_fd_ = -1;  // scratch file bound for standard output, or -1
  SNDFILE *file_ = nullptr;
  int channels_ = 0;
  bool integer_ = false;
  long long clipped_ = 0;
  std::vector<float> interleaved_;
};

// The libsndfile format for `destination`: the container from its extension
// (.wav, .w64, .rf64, .aif/.aiff, .flac, .caf, .au), else, "-" included,
// from `type_name` (the same names without the dot), else the input's; the
// sample format from `format_name` (pcm16, pcm24, pcm32, float, double; ""
// keeps the input's). Throws UsageError for an unknown name, Failure for a
// combination the container cannot hold.
int output_format(const std::string &destination, int input_format, int channels, int rate,
                  const std::string &format_name, const std::string &type_name);

// Throws UsageError when more than one of `names` is "-" (`what`: "input"
// or "output").
void check_one_standard_stream(const std::vector<std::string> &names, const std::string &what);

// The names --format and --type accept, for the help texts.
extern const char *const format_names_help;
extern const char *const type_names_help;

}  // namespace keltra_tool

#endif  // KELTRA_TOOL_SOUND_FILE_H
