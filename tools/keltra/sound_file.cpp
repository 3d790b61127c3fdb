/*
 * Reads and writes sound files through libsndfile as planes of floats, one vector per channel.
 * SoundReader opens a path or standard input and warns when a header promises more data than the
 * file holds. Its read() de-interleaves blocks, zero-pads them past the end and refuses non-finite
 * samples. SoundWriter interleaves and writes blocks, counting the samples an integer format will
 * clip. It writes into a PendingFile that is renamed on commit(), or to standard output, going
 * through an unlinked scratch file when libsndfile cannot write the format to a pipe.
 * output_format picks the container and sample format.
 */
#include "sound_file.h"

#include "command_line.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <strings.h>

namespace keltra_tool {

const char *const format_names_help = "pcm16, pcm24, pcm32, float, double";
const char *const type_names_help = "wav, w64, rf64, aiff, flac, caf, au";

namespace {

struct NamedFormat {
  const char *name;
  int value;
};

// These are the names --format accepts, matched exactly in output_format.
const NamedFormat sample_formats[] = {
    {"pcm16", SF_FORMAT_PCM_16}, {"pcm24", SF_FORMAT_PCM_24}, {"pcm32", SF_FORMAT_PCM_32},
    {"float", SF_FORMAT_FLOAT},  {"double", SF_FORMAT_DOUBLE},
};

// These are the names --type and file extensions map to, matched without regard to case; aif and
// aiff both give AIFF.
const NamedFormat containers[] = {
    {"wav", SF_FORMAT_WAV},   {"w64", SF_FORMAT_W64},   {"rf64", SF_FORMAT_RF64},
    {"aif", SF_FORMAT_AIFF},  {"aiff", SF_FORMAT_AIFF}, {"flac", SF_FORMAT_FLAC},
    {"caf", SF_FORMAT_CAF},   {"au", SF_FORMAT_AU},
};

// Names a sample format for an error message: the tool's own name first, then libsndfile's
// description, then a generic phrase.
std::string sample_format_name(int subtype) {
  for (const NamedFormat &f : sample_formats) {
    if (f.value == subtype) return f.name;
  }
  SF_FORMAT_INFO info{};
  info.format = subtype;
  if (sf_command(nullptr, SFC_GET_FORMAT_SUBTYPE, &info, sizeof info) == 0 && info.name) {
    return info.name;
  }
  return "this sample format";
}

// Returns the text after the last dot, or an empty string when there is no dot or the last dot is
// in a folder name: "a.b/c" gives "", "x.WAV" gives "WAV".
std::string extension_of(const std::string &path) {
  const std::string::size_type slash = path.rfind('/');
  const std::string::size_type dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return path.substr(dot + 1);
}

// Only float, double, Vorbis and Opus count as non-integer; every other subtype is treated as
// integer, so SoundWriter counts its clipped samples.
bool is_integer_format(int format) {
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_FLOAT:
    case SF_FORMAT_DOUBLE:
    case SF_FORMAT_VORBIS:
    case SF_FORMAT_OPUS:
      return false;
    default:
      return true;
  }
}

// Bytes one sample takes in the file, or 0 where that is not fixed.
int bytes_per_sample(int format) {
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW:
      return 1;
    case SF_FORMAT_PCM_16:
      return 2;
    case SF_FORMAT_PCM_24:
      return 3;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
      return 4;
    case SF_FORMAT_DOUBLE:
      return 8;
    // Any other subtype lands here, and warn_if_cut_short then reports the cut in bytes rather
    // than frames.
    default:
      return 0;
  }
}

// Loops because write may take fewer bytes than asked; an interrupted call is retried, and a write
// of zero bytes throws so the loop cannot spin.
void write_all(int fd, const char *at, size_t bytes, const std::string &name) {
  while (bytes > 0) {
    const ssize_t n = ::write(fd, at, bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw Failure(name + ": write failed (" + std::strerror(errno) + ")");
    at += n;
    bytes -= static_cast<size_t>(n);
  }
}

const char *const standard_output_name = "standard output";

}  // namespace

// Each channel gets `frames` floats, all zero.
Planes make_planes(int channels, long long frames) {
  return Planes(static_cast<size_t>(channels), std::vector<float>(static_cast<size_t>(frames)));
}

SoundReader::SoundReader(const std::string &path) : path_(path) {
  // "-" means standard input, and path_ becomes its name in messages.
  if (path == "-") {
    path_ = "standard input";
    if (isatty(STDIN_FILENO) == 1) {
      throw Failure("standard input is a terminal; pipe a sound file into it");
    }
    // libsndfile closes the descriptor it is given when it cannot open the
    // file, whatever it was told: give it a copy.
    const int fd = dup(STDIN_FILENO);
    if (fd < 0) throw Failure(path_ + ": " + std::strerror(errno));
    file_ = sf_open_fd(fd, SFM_READ, &info_, SF_TRUE);
  } else {
    struct stat st;
    // stat runs first so that a missing file or a folder gets its own message instead of
    // libsndfile's.
    if (stat(path.c_str(), &st) != 0) throw Failure(path + ": " + std::strerror(errno));
    if (S_ISDIR(st.st_mode)) throw Failure(path + ": is a folder, not a sound file");
    file_ = sf_open(path.c_str(), SFM_READ, &info_);
  }
  if (file_ == nullptr) {
    throw Failure(path_ + ": not a sound file keltra can read (" + sf_strerror(nullptr) + ")");
  }
  if (info_.channels < 1 || info_.samplerate < 1) {
    throw Failure(path_ + ": the file declares no channels or no sample rate");
  }
  // A pipe reports no length (libsndfile gives a huge count).
  frames_ = (info_.seekable && info_.frames >= 0 && info_.frames < SF_COUNT_MAX) ? info_.frames : -1;
  // Integer files come in as floats in -1 .. 1; float files as stored.
  sf_command(file_, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
  // This runs after frames_ is set, because its message uses frames_.
  warn_if_cut_short();
}

// libsndfile takes a file whose data chunk runs past its end for the frames
// it holds, and says so only in its log: "data : 80000 (should be 48000)"
// (WAV; "SSND" in AIFF, whose chunk counts 8 bytes more; "riff" for W64).
// A declared length of 0xFFFFFFFF is a streamed file's "unknown", not a cut.
void SoundReader::warn_if_cut_short() {
  // The log gets 64 KiB, and the last byte is forced to a terminator in case libsndfile filled the
  // buffer.
  std::vector<char> log(1 << 16);
  sf_command(file_, SFC_GET_LOG_INFO, log.data(), static_cast<int>(log.size()));
  log.back() = '\0';
  std::istringstream lines(log.data());
  std::string line;
  while (std::getline(lines, line)) {
    char tag[16];
    long long declared = 0;
    long long present = 0;
    // tag takes at most 15 characters plus the terminator, and lines not shaped like "tag : n
    // (should be m)" are skipped.
    if (std::sscanf(line.c_str(), " %15s : %lld (should be %lld)", tag, &declared, &present) != 3) {
      continue;
    }
    const std::string chunk = tag;
    if (chunk != "data" && chunk != "SSND" && chunk != "riff") continue;
    if (declared <= present || declared == 0xFFFFFFFFLL) continue;
    // For example, 16-bit stereo is 2 * 2 = 4 bytes per frame, so a data chunk declaring 80000
    // bytes claims 20000 frames; for SSND the 8 header bytes are subtracted first.
    const long long frame_bytes = static_cast<long long>(bytes_per_sample(info_.format)) * info_.channels;
    const long long header = chunk == "SSND" ? 8 : 0;
    std::string what;
    // W64 sizes, and formats with no fixed sample size, are reported in bytes.
    if (chunk != "riff" && frame_bytes > 0) {
      what = "its header declares " + count_of((declared - header) / frame_bytes, "frame") +
             ", it holds " + std::to_string(frames_ >= 0 ? frames_ : 0);
    } else {
      what = "its header declares " + std::to_string(declared) + " bytes, it holds " +
             std::to_string(present);
    }
    warn(path_ + " is cut short: " + what + "; going on with those");
    // Only the first cut chunk found is reported.
    return;
  }
}

SoundReader::~SoundReader() {
  if (file_) sf_close(file_);
}

// Fills planes[c][0 .. count-1] for every channel and returns the frames actually read; planes
// must hold at least count floats per channel.
long long SoundReader::read(Planes &planes, long long count) {
  const int channels = info_.channels;
  interleaved_.resize(static_cast<size_t>(count) * channels);
  long long got = 0;
  // sf_readf_float may return short counts, so it is called again until count frames arrive or it
  // returns nothing.
  while (got < count) {
    const sf_count_t n = sf_readf_float(file_, interleaved_.data() + got * channels, count - got);
    if (n <= 0) break;
    got += n;
  }
  // A short read is an error only when libsndfile reports one; otherwise it is the end of the
  // file.
  if (got < count && sf_error(file_) != SF_ERR_NO_ERROR) {
    throw Failure(path_ + ": read failed (" + sf_strerror(file_) + ")");
  }
  // A NaN or infinity would spread through every filter that meets it, and
  // an integer output would turn it into full scale.
  bool finite = true;
  // The first pass only records whether any sample is bad; the second pass runs only in that case,
  // and it ends by throwing at the first bad sample, which is known to exist.
  for (long long i = 0; i < got * channels; ++i) finite &= std::isfinite(interleaved_[i]);
  if (!finite) {
    for (long long i = 0;; ++i) {
      if (!std::isfinite(interleaved_[i])) {
        // position_ counts the frames read before this block, so in stereo i = 7 is frame
        // position_ + 3 of channel 2.
        throw Failure(path_ + ": frame " + std::to_string(position_ + i / channels) +
                      " of channel " + std::to_string(i % channels + 1) +
                      " is not a finite number");
      }
    }
  }
  for (int c = 0; c < channels; ++c) {
    float *plane = planes[c].data();
    const float *from = interleaved_.data() + c;
    for (long long i = 0; i < got; ++i) plane[i] = from[i * channels];
    // Past the end of the file the plane is zero, so the caller always gets whole blocks.
    std::fill(plane + got, plane + count, 0.0f);
  }
  position_ += got;
  return got;
}

void check_same_rate(const SoundReader &a, const SoundReader &b) {
  if (a.rate() != b.rate()) {
    throw Failure(a.path() + " is at " + std::to_string(a.rate()) + " Hz and " + b.path() + " at " +
                  std::to_string(b.rate()) + " Hz; resample one to the other's rate first");
  }
}

// integer_ decides whether write() counts clipped samples.
SoundWriter::SoundWriter(const std::string &destination, int format, int channels, int rate)
    : destination_(destination), channels_(channels), integer_(is_integer_format(format)) {
  SF_INFO info{};
  info.format = format;
  info.channels = channels;
  info.samplerate = rate;
  // "-" writes to standard output, which is refused when it is a terminal.
  if (destination == "-") {
    destination_ = standard_output_name;
    if (isatty(STDOUT_FILENO) == 1) {
      throw Failure("standard output is a terminal; redirect it or name an output file");
    }
    // A copy of the descriptor, as for standard input.
    const int fd = dup(STDOUT_FILENO);
    if (fd < 0) throw Failure(destination_ + ": " + std::strerror(errno));
    file_ = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
    if (file_ == nullptr) {
      // A pipe, and a format whose header libsndfile completes at the end.
      staging_fd_ = scratch_file_beside("-");
      // The requested format is set again in case the failed open changed info.
      info.format = format;
      // SF_FALSE leaves staging_fd_ owned by this object, which closes it in the destructor.
      file_ = sf_open_fd(staging_fd_, SFM_WRITE, &info, SF_FALSE);
    }
  } else {
    pending_ = std::make_unique<PendingFile>(destination);
    // libsndfile closes the descriptor with the file from here on.
    file_ = sf_open_fd(pending_->release_descriptor(), SFM_WRITE, &info, SF_TRUE);
  }
  if (file_ == nullptr) {
    throw Failure(destination_ + ": cannot write this format (" + sf_strerror(nullptr) + ")");
  }
  // Out-of-range samples are clipped, not wrapped around, in integer formats.
  sf_command(file_, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  // For RF64, libsndfile is asked to write a plain WAV when the file stays small enough.
  if ((format & SF_FORMAT_TYPEMASK) == SF_FORMAT_RF64) {
    sf_command(file_, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
  }
}

// After commit() file_ is null, so only an uncommitted writer closes it here; destroying pending_
// afterwards removes the temporary file.
SoundWriter::~SoundWriter() {
  if (file_) sf_close(file_);
  if (staging_fd_ >= 0) close(staging_fd_);
}

// Writes frames first .. first+count-1 of every plane, multiplied by gain, as one interleaved
// block.
void SoundWriter::write(const Planes &planes, long long first, long long count, float gain) {
  interleaved_.resize(static_cast<size_t>(count) * channels_);
  for (int c = 0; c < channels_; ++c) {
    const float *plane = planes[c].data() + first;
    float *to = interleaved_.data() + c;
    if (gain == 1.0f) {
      for (long long i = 0; i < count; ++i) to[i * channels_] = plane[i];
    } else {
      for (long long i = 0; i < count; ++i) to[i * channels_] = plane[i] * gain;
    }
  }
  if (integer_) {
    // Clipping is counted on the values after gain: 1.2 in a pcm16 file is counted here and
    // clipped to full scale by libsndfile.
    for (float v : interleaved_) clipped_ += (std::fabs(v) > 1.0f);
  }
  if (sf_writef_float(file_, interleaved_.data(), count) != count) {
    throw Failure(destination_ + ": write failed (" + sf_strerror(file_) + ")");
  }
}

void SoundWriter::commit() {
  // sf_close finishes the header, so it must come before the rename or the copy to standard
  // output. file_ is cleared even when it fails, so the destructor never closes it twice.
  const int rc = sf_close(file_);
  file_ = nullptr;
  if (rc != 0) throw Failure(destination_ + ": write failed (" + sf_error_number(rc) + ")");
  if (pending_) pending_->commit();
  if (staging_fd_ >= 0) {
    // The scratch file is read back from its start and copied to standard output in pieces of 1
    // MiB.
    if (lseek(staging_fd_, 0, SEEK_SET) != 0) {
      throw Failure(destination_ + ": scratch file seek failed (" + std::strerror(errno) + ")");
    }
    std::vector<char> buffer(1 << 20);
    for (;;) {
      const ssize_t n = ::read(staging_fd_, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        throw Failure(destination_ + ": scratch file read failed (" + std::strerror(errno) + ")");
      }
      if (n == 0) break;
      write_all(STDOUT_FILENO, buffer.data(), static_cast<size_t>(n), destination_);
    }
  }
}

void check_one_standard_stream(const std::vector<std::string> &names, const std::string &what) {
  // For example, names {"-", "a.wav", "-"} throws.
  if (std::count(names.begin(), names.end(), std::string("-")) > 1) {
    throw UsageError("only one " + what + " can be '-' (standard " + what + ")");
  }
}

int output_format(const std::string &destination, int input_format, int channels, int rate,
                  const std::string &format_name, const std::string &type_name) {
  // The container starts as the input's, --type replaces it, and a recognised extension of the
  // destination replaces both.
  int container = input_format & SF_FORMAT_TYPEMASK;
  if (!type_name.empty()) {
    const NamedFormat *found = nullptr;
    for (const NamedFormat &f : containers) {
      if (strcasecmp(type_name.c_str(), f.name) == 0) found = &f;
    }
    if (found == nullptr) {
      throw UsageError("unknown --type '" + type_name + "'; use one of " + type_names_help);
    }
    container = found->value;
  }
  const std::string extension = extension_of(destination);
  for (const NamedFormat &f : containers) {
    // A recognised extension wins over --type: "out.flac" with --type wav gives FLAC.
    if (strcasecmp(extension.c_str(), f.name) == 0) container = f.value;
  }
  // The sample format is the input's unless --format names one.
  int subtype = input_format & SF_FORMAT_SUBMASK;
  if (!format_name.empty()) {
    const NamedFormat *found = nullptr;
    for (const NamedFormat &f : sample_formats) {
      if (format_name == f.name) found = &f;
    }
    if (found == nullptr) {
      throw UsageError("unknown --format '" + format_name + "'; use one of " + format_names_help);
    }
    subtype = found->value;
  }
  // WAV files switch to RF64 by themselves should they outgrow 4 GB.
  const int candidate = (container == SF_FORMAT_WAV ? SF_FORMAT_RF64 : container) | subtype;
  SF_INFO info{};
  info.format = candidate;
  info.channels = channels;
  info.samplerate = rate;
  // When the RF64 candidate is refused, the container as chosen is tried; only when that also
  // fails is the output refused.
  if (!sf_format_check(&info)) {
    info.format = container | subtype;
    if (!sf_format_check(&info)) {
      std::string what = extension.empty() ? "the output" : "a ." + extension + " file";
      throw Failure(destination + ": " + what + " cannot hold " + sample_format_name(subtype) +
                    " samples in " + std::to_string(channels) +
                    " channels; pick a --format among " + format_names_help +
                    " or another file type");
    }
    return info.format;
  }
  return candidate;
}

}  // namespace keltra_tool
