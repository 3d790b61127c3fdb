// The tool's commands. Each takes the arguments after its name, returns the
// exit status, and throws Failure or UsageError for main() to report.
#ifndef KELTRA_TOOL_COMMANDS_H
#define KELTRA_TOOL_COMMANDS_H

namespace keltra_tool {

int convolve_command(int argc, char **argv, int first);
int cancel_echo_command(int argc, char **argv, int first);

extern const char *const convolve_help;
extern const char *const cancel_echo_help;

// Warns on standard error that `clipped` samples (if any) were clipped to
// full scale, and what to do about it (the command's own options).
void warn_clipped(long long clipped, const char *remedy);

}  // namespace keltra_tool

#endif  // KELTRA_TOOL_COMMANDS_H
