// keltra: the library's filters on sound files.
//
//   keltra convolve IN IR OUT        convolution with an impulse response
//   keltra cancel-echo FAR MIC OUT   adaptive echo cancellation
//   keltra --version | --help

#include "command_line.h"
#include "commands.h"
#include "pending_file.h"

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
    "Sound files are read and written with libsndfile (WAV, FLAC, AIFF, ...);\n"
    "'-' names standard input or output.\n"
    "Errors are one line on standard error and a non-zero exit status (1 for\n"
    "bad input, 2 for a bad command line); no partial output is left behind.\n";

}  // namespace

namespace keltra_tool {

void warn_clipped(long long clipped, const char *remedy) {
  if (clipped > 0) {
    warn(std::to_string(clipped) + " samples beyond full scale were clipped; " + remedy);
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
  // Before any output: pending files go on a fatal signal, and a write
  // beyond the file-size limit fails with EFBIG instead of killing.
  install_signal_handlers();
  set_command_name(command);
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
