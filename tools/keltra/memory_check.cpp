/*
 * Checks a planned allocation against physical memory and against the process's address-space
 * limit before the big buffers are made, so that a too-large job fails with a sized message. It
 * also supplies the shared "not enough memory" wording used when an allocation fails anyway.
 */
#include "memory_check.h"

#include "command_line.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace keltra_tool {

namespace {

// Rounds bytes up to whole megabytes of 10^6, e.g. 1.2e6 bytes give "2".
std::string megabytes(double bytes) { return std::to_string(static_cast<long long>(std::ceil(bytes / 1e6))); }

// Bytes of address space the process uses now.
double address_space_in_use() {
  long long pages = 0;
  // The first field of /proc/self/statm is the total program size in pages. If the file cannot be
  // read, 0 is used and the whole limit counts as free.
  if (FILE *f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%lld", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  return static_cast<double>(pages) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

}  // namespace

void check_memory(double bytes, const std::string &what) {
  double available = static_cast<double>(sysconf(_SC_PHYS_PAGES)) *
                     static_cast<double>(sysconf(_SC_PAGESIZE));
  struct rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    // Under an address-space rlimit, only the part not yet in use is available, and this can be
    // below physical memory.
    available = std::min(available, static_cast<double>(limit.rlim_cur) - address_space_in_use());
  }
  if (bytes > available) {
    // A negative remaining space is shown as 0 MB.
    throw Failure(what + " needs about " + megabytes(bytes) + " MB of memory, more than the " +
                  megabytes(std::max(0.0, available)) + " MB available");
  }
}

std::string out_of_memory_message(const std::string &what) {
  return "not enough memory for " + what;
}

}  // namespace keltra_tool
