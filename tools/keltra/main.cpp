// keltra: the library's filters on sound files.
//
//   keltra convolve IN IR OUT        convolution with an impulse response
//   keltra cancel-echo FAR MIC OUT   adaptive echo cancellation
//   keltra --version | --help

#include "command_line.h"
#include "commands.h"

#include <keltra/keltra.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>

namespace {

const char *const main_help =
    "usage: keltra COMMAND [options] FILES...\n"
    "\n"
    "Commands:\n"
    "  convolve IN IR OUT        convolve a sound file with an impulse response\n"
    "  cancel-echo FAR MIC OUT   remove the echo of FAR from MIC\n"
    "\n"
    "  keltra COMMAND --help     the command's options\n"
    "  keltra --version          the library's version\n"
    "\n"
    "Sound files are read and written with libsndfile (WAV, FLAC, AIFF, ...).\n"
    "Errors are one line on standard error and a non-zero exit status (1 for\n"
    "bad input, 2 for a bad command line); no partial output is left behind.\n";

}  // namespace

namespace keltra_tool {

void warn_clipped(const char *command, long long clipped) {
  if (clipped > 0) {
    std::fprintf(stderr,
                 "keltra %s: warning: %lld samples beyond full scale were clipped; "
                 "lower --gain, use --normalize or a float --format\n",
                 command, clipped);
  }
}

}  // namespace keltra_tool

int main(int argc, char **argv) {
  using namespace keltra_tool;
  if (argc < 2) {
    std::fputs(main_help, stderr);
    return 2;
  }
  const std::string command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") {
    std::fputs(main_help, stdout);
    return 0;
  }
  if (command == "--version") {
    std::printf("keltra %s\n", keltra_version());
    return 0;
  }
  try {
    try {
      if (command == "convolve") return convolve_command(argc, argv, 2);
      if (command == "cancel-echo") return cancel_echo_command(argc, argv, 2);
    } catch (const std::bad_alloc &) {
      throw Failure("not enough memory");
    }
  } catch (const UsageError &e) {
    std::fprintf(stderr, "keltra %s: %s (see 'keltra %s --help')\n", command.c_str(), e.what(),
                 command.c_str());
    return 2;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "keltra %s: %s\n", command.c_str(), e.what());
    return 1;
  }
  std::fprintf(stderr, "keltra: unknown command '%s' (see 'keltra --help')\n", command.c_str());
  return 2;
}
