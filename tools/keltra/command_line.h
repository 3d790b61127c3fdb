// Command-line parsing for the keltra tool: options of the form --name,
// --name VALUE or --name=VALUE, positional arguments, and the errors a user
// sees as one line.
#ifndef KELTRA_TOOL_COMMAND_LINE_H
#define KELTRA_TOOL_COMMAND_LINE_H

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace keltra_tool {

// A failure to report as one line and exit 1: bad input, a file that cannot
// be read or written, not enough memory.
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A mistake on the command line: reported with a pointer to --help, exit 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct OptionRule {
  std::string name;   // without the leading dashes
  bool takes_value;
};

struct ParsedArguments {
  std::map<std::string, std::string> options;  // name -> value ("" for flags)
  std::vector<std::string> positional;

  bool has(const std::string &name) const { return options.count(name) != 0; }
  // The option's value as a finite number, or `fallback` when absent.
  double number(const std::string &name, double fallback) const;
  // The option's value as a whole number >= 1, or `fallback` when absent.
  long long count(const std::string &name, long long fallback) const;
  // The option's value as a share from 0 to 1, written as a number (0.3)
  // or a percentage (30%), or `fallback` when absent.
  double share(const std::string &name, double fallback) const;
  // The option's value, or "" when absent.
  std::string text(const std::string &name) const;
};

// The name of the command running, for warnings ("convolve").
void set_command_name(const std::string &name);

// Prints "keltra COMMAND: warning: MESSAGE" on standard error.
void warn(const std::string &message);

// "1 channel", "2 channels".
std::string count_of(long long n, const std::string &noun);

// Parses argv[first .. argc-1] against `rules`. -h stands for --help; "--"
// ends the options; "-" alone is a positional argument (standard input or
// output). Throws UsageError for an unknown option or a missing or empty
// value. An option given twice keeps its last value.
ParsedArguments parse_arguments(int argc, char **argv, int first,
                                const std::vector<OptionRule> &rules);

}  // namespace keltra_tool

#endif  // KELTRA_TOOL_COMMAND_LINE_H
