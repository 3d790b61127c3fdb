/*
 * Parses a command's options against its rules and turns their values into numbers, counts and
 * shares, throwing UsageError that names the option when the text does not fit. parse_arguments
 * fills ParsedArguments, whose accessors are then called with the names the rules used. warn
 * prefixes its messages with the name given to set_command_name.
 */
#include "command_line.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace keltra_tool {

namespace {

const OptionRule *find_rule(const std::vector<OptionRule> &rules, const std::string &name) {
  for (const OptionRule &rule : rules) {
    if (rule.name == name) return &rule;
  }
  return nullptr;
}

}  // namespace

double ParsedArguments::number(const std::string &name, double fallback) const {
  auto it = options.find(name);
  if (it == options.end()) return fallback;
  const std::string &text = it->second;
  char *end = nullptr;
  // Clearing errno first means an ERANGE can only come from this strtod call.
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  // The empty test catches '', where strtod reads nothing yet ends at '\0'. *end rejects trailing
  // text such as '5ms', and isfinite rejects 'inf' and 'nan', which strtod accepts.
  if (text.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(value)) {
    throw UsageError("--" + name + " takes a number, not '" + text + "'");
  }
  return value;
}

long long ParsedArguments::count(const std::string &name, long long fallback) const {
  auto it = options.find(name);
  if (it == options.end()) return fallback;
  const std::string &text = it->second;
  char *end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  // This refuses zero and negative counts as well as text that strtoll cannot read whole, such as
  // '12k' or '1.5'.
  if (text.empty() || *end != '\0' || errno == ERANGE || value < 1) {
    throw UsageError("--" + name + " takes a whole number of 1 or more, not '" + text + "'");
  }
  return value;
}

double ParsedArguments::share(const std::string &name, double fallback) const {
  auto it = options.find(name);
  if (it == options.end()) return fallback;
  std::string text = it->second;
  const bool percent = !text.empty() && text.back() == '%';
  // The '%' is stripped before parsing and divided out after, so '30%' gives 0.3; '%' alone leaves
  // empty text and fails below.
  if (percent) text.pop_back();
  char *end = nullptr;
  errno = 0;
  double value = std::strtod(text.c_str(), &end);
  if (percent) value /= 100.0;
  // The range test is negated so that a NaN fails it too.
  if (text.empty() || *end != '\0' || errno == ERANGE || !(value >= 0.0 && value <= 1.0)) {
    throw UsageError("--" + name + " takes a share from 0 to 1 (or 0% to 100%), not '" +
                     it->second + "'");
  }
  return value;
}

std::string ParsedArguments::text(const std::string &name) const {
  auto it = options.find(name);
  return it == options.end() ? std::string() : it->second;
}

namespace {
// Until set_command_name runs, warnings read "keltra: warning: ...".
std::string command_name = "";
}  // namespace

void set_command_name(const std::string &name) { command_name = name; }

void warn(const std::string &message) {
  std::fprintf(stderr, "keltra%s%s: warning: %s\n", command_name.empty() ? "" : " ",
               command_name.c_str(), message.c_str());
}

std::string count_of(long long n, const std::string &noun) {
  // Only exactly 1 takes the singular: count_of(0, "tap") is "0 taps".
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

ParsedArguments parse_arguments(int argc, char **argv, int first,
                                const std::vector<OptionRule> &rules) {
  ParsedArguments parsed;
  bool options_ended = false;
  for (int i = first; i < argc; ++i) {
    const std::string arg = argv[i];
    // A lone '-' and any argument not starting with '-' are positional, as is everything after
    // "--".
    if (options_ended || arg.size() < 2 || arg[0] != '-') {
      parsed.positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    if (arg == "-h") {
      parsed.options["help"] = "";
      continue;
    }
    // Any other single-dash argument, such as '-x' or a negative number, is refused here.
    if (arg.compare(0, 2, "--") != 0) throw UsageError("unknown option '" + arg + "'");
    std::string name = arg.substr(2);
    std::string value;
    bool has_value = false;
    // Splitting at the first '=' makes '--type=a=b' give the value 'a=b'.
    const std::string::size_type equals = name.find('=');
    if (equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.erase(equals);
      has_value = true;
    }
    const OptionRule *rule = find_rule(rules, name);
    if (rule == nullptr) throw UsageError("unknown option '--" + name + "'");
    if (rule->takes_value && !has_value) {
      if (i + 1 >= argc) throw UsageError("--" + name + " needs a value");
      // The next argument becomes the value even if it starts with '-', so '--max-delay -5' passes
      // '-5' on to number().
      value = argv[++i];
    } else if (!rule->takes_value && has_value) {
      throw UsageError("--" + name + " takes no value");
    }
    // An empty value is a mistake (an unset shell variable), never a choice.
    if (rule->takes_value && value.empty()) throw UsageError("--" + name + " needs a value, not ''");
    parsed.options[name] = value;
  }
  return parsed;
}

}  // namespace keltra_tool
