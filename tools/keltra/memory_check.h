// Refusing work that cannot fit in memory before starting it, with a clear
// message rather than a crash halfway through.
#ifndef KELTRA_TOOL_MEMORY_CHECK_H
#define KELTRA_TOOL_MEMORY_CHECK_H

#include <string>

namespace keltra_tool {

// Throws Failure ("<what> needs about X MB of memory, more than the Y MB
// available") when `bytes` exceeds the machine's memory or what the
// process's address-space limit (ulimit -v) leaves.
void check_memory(double bytes, const std::string &what);

// The message for a failed allocation of `what`.
std::string out_of_memory_message(const std::string &what);

}  // namespace keltra_tool

#endif  // KELTRA_TOOL_MEMORY_CHECK_H
