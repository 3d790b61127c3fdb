// A file that appears under its final name only once it is complete.
//
// The data goes to a hidden temporary file in the destination's folder
// (".NAME.keltra-XXXXXX"); commit() renames it over the destination in one
// step. Until then the destination is untouched. The temporary file is
// removed when the object is destroyed uncommitted (an error), and when the
// process is stopped by any signal whose default action ends it and that a
// process can catch (listed in pending_file.cpp); SIGXFSZ is ignored instead, so
// that a write past the file-size limit fails with EFBIG.
#ifndef KELTRA_TOOL_PENDING_FILE_H
#define KELTRA_TOOL_PENDING_FILE_H

#include <string>

namespace keltra_tool {

class PendingFile {
 public:
  // Creates the temporary file beside `destination`, with the permissions a
  // new file gets under the process's umask. Throws Failure when the folder
  // cannot take it. A few may exist at a time (one per output of a command).
  explicit PendingFile(const std::string &destination);
  ~PendingFile();
  PendingFile(const PendingFile &) = delete;
  PendingFile &operator=(const PendingFile &) = delete;

  // The open descriptor of the temporary file, positioned at its start.
  int descriptor() const { return fd_; }
  // Closes the descriptor (the caller's writer may own it instead: then
  // pass release_descriptor() to it and do not close it here).
  int release_descriptor();

  // Flushes the file to disk and renames it to the destination. Throws
  // Failure (and removes the temporary file) when that fails.
  void commit();

 private:
  std::string destination_;
  std::string temporary_;
  int fd_ = -1;
  int slot_ = -1;  // where the signal handler finds the temporary path
  bool committed_ = false;
};

// An unnamed scratch file in the folder of `beside` (created and unlinked at
// once, so nothing is left behind whatever happens); for "-" (standard
// output), in $TMPDIR or /tmp. Returns the descriptor; throws Failure.
int scratch_file_beside(const std::string &beside);

// Installs the handlers that remove pending files on a fatal signal, and
// ignores SIGXFSZ. Called by the first PendingFile; main() calls it first
// thing so that writes to standard output see EFBIG too.
void install_signal_handlers();

}  // namespace keltra_tool

#endif  // KELTRA_TOOL_PENDING_FILE_H
