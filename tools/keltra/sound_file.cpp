#include "sound_file.h"

#include "command_line.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <strings.h>

namespace keltra_tool {

const char *const format_names_help = "pcm16, pcm24, pcm32, float, double";

namespace {

struct NamedFormat {
  const char *name;
  int value;
};

const NamedFormat sample_formats[] = {
    {"pcm16", SF_FORMAT_PCM_16}, {"pcm24", SF_FORMAT_PCM_24}, {"pcm32", SF_FORMAT_PCM_32},
    {"float", SF_FORMAT_FLOAT},  {"double", SF_FORMAT_DOUBLE},
};

const NamedFormat containers[] = {
    {"wav", SF_FORMAT_WAV},   {"w64", SF_FORMAT_W64},   {"rf64", SF_FORMAT_RF64},
    {"aif", SF_FORMAT_AIFF},  {"aiff", SF_FORMAT_AIFF}, {"flac", SF_FORMAT_FLAC},
    {"caf", SF_FORMAT_CAF},   {"au", SF_FORMAT_AU},
};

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

std::string extension_of(const std::string &path) {
  const std::string::size_type slash = path.rfind('/');
  const std::string::size_type dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return path.substr(dot + 1);
}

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

}  // namespace

Planes make_planes(int channels, long long frames) {
  return Planes(static_cast<size_t>(channels), std::vector<float>(static_cast<size_t>(frames)));
}

SoundReader::SoundReader(const std::string &path) : path_(path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) throw Failure(path + ": " + std::strerror(errno));
  if (S_ISDIR(st.st_mode)) throw Failure(path + ": is a folder, not a sound file");
  file_ = sf_open(path.c_str(), SFM_READ, &info_);
  if (file_ == nullptr) {
    throw Failure(path + ": not a sound file keltra can read (" + sf_strerror(nullptr) + ")");
  }
  if (info_.channels < 1 || info_.samplerate < 1) {
    throw Failure(path + ": the file declares no channels or no sample rate");
  }
  // A pipe reports no length (libsndfile gives a huge count).
  frames_ = (info_.seekable && info_.frames >= 0 && info_.frames < SF_COUNT_MAX) ? info_.frames : -1;
  // Integer files come in as floats in -1 .. 1; float files as stored.
  sf_command(file_, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
}

SoundReader::~SoundReader() {
  if (file_) sf_close(file_);
}

long long SoundReader::read(Planes &planes, long long count) {
  const int channels = info_.channels;
  interleaved_.resize(static_cast<size_t>(count) * channels);
  long long got = 0;
  while (got < count) {
    const sf_count_t n = sf_readf_float(file_, interleaved_.data() + got * channels, count - got);
    if (n <= 0) break;
    got += n;
  }
  if (got < count && sf_error(file_) != SF_ERR_NO_ERROR) {
    throw Failure(path_ + ": read failed (" + sf_strerror(file_) + ")");
  }
  for (int c = 0; c < channels; ++c) {
    float *plane = planes[c].data();
    const float *from = interleaved_.data() + c;
    for (long long i = 0; i < got; ++i) plane[i] = from[i * channels];
    std::fill(plane + got, plane + count, 0.0f);
  }
  return got;
}

void check_same_rate(const SoundReader &a, const SoundReader &b) {
  if (a.rate() != b.rate()) {
    throw Failure(a.path() + " is at " + std::to_string(a.rate()) + " Hz and " + b.path() + " at " +
                  std::to_string(b.rate()) + " Hz; resample one to the other's rate first");
  }
}

SoundWriter::SoundWriter(const std::string &destination, int format, int channels, int rate)
    : destination_(destination), channels_(channels), integer_(is_integer_format(format)) {
  pending_ = std::make_unique<PendingFile>(destination);
  SF_INFO info{};
  info.format = format;
  info.channels = channels;
  info.samplerate = rate;
  // libsndfile closes the descriptor with the file from here on.
  file_ = sf_open_fd(pending_->release_descriptor(), SFM_WRITE, &info, SF_TRUE);
  if (file_ == nullptr) {
    throw Failure(destination + ": cannot write this format (" + sf_strerror(nullptr) + ")");
  }
  // Out-of-range samples are clipped, not wrapped around, in integer formats.
  sf_command(file_, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  if ((format & SF_FORMAT_TYPEMASK) == SF_FORMAT_RF64) {
    sf_command(file_, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
  }
}

SoundWriter::~SoundWriter() {
  if (file_) sf_close(file_);
}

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
    for (float v : interleaved_) clipped_ += (std::fabs(v) > 1.0f);
  }
  if (sf_writef_float(file_, interleaved_.data(), count) != count) {
    throw Failure(destination_ + ": write failed (" + sf_strerror(file_) + ")");
  }
}

void SoundWriter::commit() {
  const int rc = sf_close(file_);
  file_ = nullptr;
  if (rc != 0) throw Failure(destination_ + ": write failed (" + sf_error_number(rc) + ")");
  pending_->commit();
}

int output_format(const std::string &destination, int input_format, int channels, int rate,
                  const std::string &format_name) {
  int container = input_format & SF_FORMAT_TYPEMASK;
  const std::string extension = extension_of(destination);
  for (const NamedFormat &f : containers) {
    if (strcasecmp(extension.c_str(), f.name) == 0) container = f.value;
  }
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
